/*
 * Maps two GET routes under /api to the models service, both with session access.
 */
#include "kt_app/api/handlers/models.hpp"

#include "kt_app_lib/response/models.hpp"

namespace app::api::handlers::models {

void configure(kt_app_lib::server::http::RouteConfig& config) {
  namespace http = kt_app_lib::server::http;
  namespace service = kt_app_lib::response::models;
  // The first segment is itself a parameter: /api/x reaches get_public_models with models = x, and
  // /api/x/7 reaches get_model with model_id = 7.
  config.scope("/api")
      .route(http::Method::Get, "/{models}", http::Access::Session, service::get_public_models)
      .route(http::Method::Get, "/{models}/{model_id}", http::Access::Session, service::get_model);
}

}  // namespace app::api::handlers::models
