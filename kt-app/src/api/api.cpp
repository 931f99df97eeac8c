#include "kt_app/api/api.hpp"

#include "kt_app/api/handlers/auth.hpp"
#include "kt_app/api/handlers/libraries.hpp"
#include "kt_app/api/handlers/models.hpp"
#include "kt_app/api/handlers/users/models.hpp"

namespace app::api {

void configure(kt_app_lib::server::http::RouteConfig& config) {
  handlers::auth::configure(config);
  // Before any "/api/system" scope, which would otherwise take its paths.
  handlers::libraries::configure(config);
  handlers::users::models::configure(config);
  // Last: its "/api" scope takes every /api path that no scope above names.
  handlers::models::configure(config);
}

}  // namespace app::api
