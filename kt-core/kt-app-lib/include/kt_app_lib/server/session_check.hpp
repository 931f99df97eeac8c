// Whether a session read from a cookie still stands, beyond the age that opening it
// checks (cookie_session.hpp): it has not been ended by a logout, and the account it is
// logged in as, when it is, still exists as it was at the login (same name and role),
// is not locked, and has not had its password changed since its login checked it. A
// cookie is sealed by this server, but it outlives what it vouches for: a deleted
// account, a lock set by an administrator, a demotion, a password changed.
//
// Both servers run it on every session they let in: the HTTP server before a route body,
// the WebSocket server before the upgrade. It reads the database, so it runs only where
// blocking is allowed (the HTTP request workers, the WebSocket server's check thread);
// a verdict a Verdicts memory holds is read anywhere, an I/O thread included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kit/epoch_memory.hpp"
#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/server/cookie_session.hpp"
#include "kt_app_lib/server/routes.hpp"
#include "kt_entity/user.hpp"

namespace kt_app_lib::server::session_check {

enum class Verdict : std::uint8_t {
  Stands,
  Revoked,         // ended by a logout
  NoAccount,       // the logged-in account is gone, or the login cannot be read
  AccountChanged,  // renamed, or its role changed, since the login
  Locked,          // the account's locked flag is set
  PasswordChanged, // the account's password was changed after the session's login checked it
};

std::string_view to_string(Verdict verdict);

// A session without a login stands unless revoked. Database failures are Orm errors.
std::expected<Verdict, error::Error> check(db::Connection& conn, const cookie::Sealed& session);

// The session key that holds the password date (the account's password_last_updated,
// JSON, null for none) of the row whose password a login checked.
inline constexpr std::string_view kPasswordKey = "password_last_updated";

// A password change ends every session whose login checked the password it replaced. A
// login records the password date of the row it checked (log_in below), and the session
// stands only while the account's row carries the same date: a change writes a new one,
// whether it was committed before the login's reply or only after its row was read, and
// whatever the clocks say. The account's row is the one record of it, so the check needs
// no write of its own, and both servers see it as soon as the row is written.
//
// A session sealed without the key (before it existed) is measured by its issue time
// instead: it stands when issued at or after this time (milliseconds since the epoch; 0
// when the account has no password date), unless that time is still ahead of the clock.
std::int64_t earliest_issue(const kt_entity::user::Model& account);
// Makes `session` a new session logged in as `account`, whose password it has just
// checked in `account` as read: renewed (issued no earlier than the password date),
// "uid" the account, and the password date recorded.
void log_in(http::Session& session, const kt_entity::user::Model& account);
// After this request changed the password of `account`: when the request's session is
// logged in as that account it is logged in again with the new row, so it is the one
// that stays.
void keep_after_password_change(http::Session& session, const kt_entity::user::Model& account);

// The verdicts of recent checks, so that a session's next requests need not read the
// database again: a verdict is given back only while db::auth_epoch() has not moved since
// the epoch its check read before its queries, i.e. while no account or ended session
// has been written since. A logout, a lock, a rename, a role change or a deletion thus
// takes effect on the very next request. A verdict depends on the session id, its
// logged-in account ("uid") and the password date its login recorded, which together
// are the key. Holds at most `capacity` sessions; the oldest is forgotten first. One per
// database (a server keeps its own).
// Thread-safe; find() never blocks on I/O.
class Verdicts {
 public:
  static constexpr std::size_t kCapacity = 512;
  explicit Verdicts(std::size_t capacity = kCapacity);
  Verdicts(const Verdicts&) = delete;
  Verdicts& operator=(const Verdicts&) = delete;

  // The verdict on a session (its id and state) that still holds; none when there is none.
  std::optional<Verdict> find(std::string_view id, const cookie::SessionState& state) const;
  // check() when no verdict holds, which is then kept.
  std::expected<Verdict, error::Error> check(db::Connection& conn, const cookie::Sealed& session);
  std::size_t size() const;

 private:
  static std::string key_of(std::string_view id, const cookie::SessionState& state);

  kit::EpochMemory<Verdict> kept_;
};

}  // namespace kt_app_lib::server::session_check
