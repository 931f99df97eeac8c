// Whether a session read from a cookie still stands, beyond the age that opening it
// checks (cookie_session.hpp): it has not been ended by a logout, and the account it is
// logged in as, when it is, still exists as it was at the login (same name and role)
// and is not locked. A cookie is sealed by this server, but it outlives what it
// vouches for: a deleted account, a lock set by an administrator, a demotion.
//
// Both servers run it on every session they let in: the HTTP server before a route body,
// the WebSocket server before the upgrade. It reads the database, so it runs only where
// blocking is allowed (the HTTP request workers, the WebSocket server's check thread).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/server/cookie_session.hpp"

namespace kt_app_lib::server::session_check {

enum class Verdict : std::uint8_t {
  Stands,
  Revoked,         // ended by a logout
  NoAccount,       // the logged-in account is gone, or the login cannot be read
  AccountChanged,  // renamed, or its role changed, since the login
  Locked,          // the account's locked flag is set
};

std::string_view to_string(Verdict verdict);

// A session without a login stands unless revoked. Database failures are Orm errors.
std::expected<Verdict, error::Error> check(db::Connection& conn, const cookie::Sealed& session);

}  // namespace kt_app_lib::server::session_check
