// The system routes under /api/system: the application settings and the administrator's
// password reset. Bodies run on the request workers (database, password hash).
#pragma once

#include "kt_app_lib/server/routes.hpp"

namespace app::api::handlers::system {

namespace http = kt_app_lib::server::http;

// POST /api/system/application/settings {"app_settings": {...}}: stores the given
// columns ("" clears a text to NULL; ranges are shown to the client, not enforced) and
// answers the seven settings rows. No audit row.
http::Reply update_application_settings(http::Context& ctx);
// POST /api/system/admin/password/reset: "admin" back to its deployment password.
http::Reply reset_admin_password(http::Context& ctx);

void configure(http::RouteConfig& config);

}  // namespace app::api::handlers::system
