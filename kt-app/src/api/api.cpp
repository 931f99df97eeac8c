#include "kt_app/api/api.hpp"

#include "kt_app/api/handlers/app.hpp"
#include "kt_app/api/handlers/auth.hpp"
#include "kt_app/api/handlers/models.hpp"
#include "kt_app/api/handlers/system.hpp"
#include "kt_app/api/handlers/users/models.hpp"

namespace app::api {

void configure(kt_app_lib::server::http::RouteConfig& config) {
  handlers::auth::configure(config);
  handlers::app::configure(config);
  handlers::system::configure(config);
  handlers::users::models::configure(config);
  // Last: its "/api" scope takes every /api path that no scope above names.
  handlers::models::configure(config);
}

}  // namespace app::api
