// The account routes under /api/auth: login and logout.
//
// A successful login stores the account in the cookie session ("uid"); a right but
// expired password stores a 120 s reset ticket ("reset_password") instead. The login
// and logout audit rows are written at once, inside the request. Bodies run on the
// server's request workers: they block on the database and on the password hash.
#pragma once

#include <string_view>

#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/server/routes.hpp"

namespace app::api::handlers::auth {

namespace http = kt_app_lib::server::http;

// POST /api/auth/login {"username", "password"}.
http::Reply login(http::Context& ctx);
// POST /api/auth/logout.
http::Reply logout(http::Context& ctx);

// The whole login decision and its reply (also used by the registration). HTTP 200 in
// every case: the login reply, or its refusal with code 6, 11, 22 or 65535 "invalid
// login". A refusal leaves the session as it was.
http::Reply login_user(http::Context& ctx, kt_app_lib::db::Connection& conn, std::string_view username,
                       std::string_view password);

void configure(http::RouteConfig& config);

}  // namespace app::api::handlers::auth
