#include "kt_app/api/api.hpp"

#include "kt_app/api/handlers/app.hpp"
#include "kt_app/api/handlers/auth.hpp"
#include "kt_app/api/handlers/system.hpp"

namespace app::api {

void configure(kt_app_lib::server::http::RouteConfig& config) {
  handlers::auth::configure(config);
  handlers::app::configure(config);
  handlers::system::configure(config);
  // Registered last, like the public-models scope that will fill it.
  config.scope("/api");
}

}  // namespace app::api
