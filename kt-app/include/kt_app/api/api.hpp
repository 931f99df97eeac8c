// The REST route table: every route of the system, in registration order, each bound to
// its handler and naming the access it needs. The HTTP server applies it to every
// request; the tests walk it. A route joins the table with its handler.
#pragma once

#include "kt_app_lib/server/routes.hpp"

namespace app::api {

// The auth routes, the library routes, an account's models, then the public models,
// whose "/api" scope takes the rest of /api: a path under /api that no route names is
// answered 404 by the table, never by a static file.
void configure(kt_app_lib::server::http::RouteConfig& config);

}  // namespace app::api
