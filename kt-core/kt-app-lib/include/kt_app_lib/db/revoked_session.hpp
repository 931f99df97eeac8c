// Sessions ended by a logout, and spent one-time tickets: the random ids of sealed cookie
// sessions and the texts of used registration and reset tickets, which must no longer be
// accepted. Each is kept until the cookie or ticket would have expired anyway, so a
// restart keeps them and the table holds at most a lifetime's worth of them.
//
// Synchronous, on the caller's thread and connection (see db/connection.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "kt_app_lib/db/connection.hpp"

namespace kt_app_lib::db::revoked_session {

// Records `id` as revoked until `expires_at` (milliseconds since the epoch), and drops
// the rows whose time has passed by `now`.
std::expected<void, DbErr> revoke(Connection& conn, std::string_view id, std::int64_t expires_at, std::int64_t now);
// The same record for a one-time ticket: true when `id` is recorded now, false when it
// already was (the ticket was used before). Two concurrent callers get one true.
std::expected<bool, DbErr> spend(Connection& conn, std::string_view id, std::int64_t expires_at, std::int64_t now);
std::expected<bool, DbErr> is_revoked(Connection& conn, std::string_view id);

}  // namespace kt_app_lib::db::revoked_session
