// The account routes under /api/auth: login and logout, registration with the access
// code, and the password reset.
//
// A successful login stores the account in the cookie session ("uid"); a right but
// expired password stores a 120 s reset ticket ("reset_password") instead. A correct
// registration access code stores a 120 s ticket under "registration". Tickets are
// single-use: a used one is recorded until it expires, so a copy of the cookie that still
// holds it opens nothing more. A reset asked for without a login is bound to the asking
// browser: a random id kept in its session ("reset_browser") and with the request; only
// that browser receives the ticket once an administrator grants it, and none does when
// another browser asked while the request waited (the request is then void). A password change
// ends the account's other sessions (server/session_check.hpp); the one that made it is
// renewed and stays. The login and logout audit rows are written at once, inside the
// request. Bodies run on the server's request workers: they block on the database and
// on the password hash.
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

// POST /api/auth/registration/code {"code"}: a registration ticket, or code 20 (also,
// unchecked, for an address with too many wrong codes lately: FailedChecks).
http::Reply access_registration(http::Context& ctx);
// POST /api/auth/register {"username", "password", "password2", "token"}: creates the
// account, cycles the access code when set to, and answers as its login does. A name
// that is_acceptable_username() refuses is code 5 "invalid username".
http::Reply register_user(http::Context& ctx);
// GET /api/auth/password/reset?username=: a reset ticket for the logged-in account (code
// 0) or a granted one for the browser that asked alone (1); otherwise "notified" (2): a
// new request for an administrator, the asking browser's own that waits, or another
// browser's that waited and is now void (db/user.hpp ask_password_reset).
http::Reply reset_user_password_request(http::Context& ctx);
// POST /api/auth/password/reset {"username", "password", "password2", "token"}.
http::Reply reset_user_password(http::Context& ctx);

void configure(http::RouteConfig& config);

}  // namespace app::api::handlers::auth
