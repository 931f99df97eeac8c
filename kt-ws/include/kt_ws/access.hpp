// Who may open a WebSocket, and for how long: the login carried by the HTTP server's
// session cookie, as long as it stands, and the page the browser opened the socket from.
//
// SessionResolver is the port to the cookie session: the HTTP server owns the cookie
// format and its key, and hands the WebSocket server a resolver that reads the same
// cookie. FakeSessionResolver stands in for it in tests.
#pragma once

#include <array>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kt_app_lib/server/framing.hpp"

namespace kt_app_lib::db {
class ConnectionPool;
}
namespace kt_app_lib::server::session_check {
class Verdicts;
}

namespace kt_ws::access {

// The logged-in account of a session cookie.
struct SessionUser {
  std::uint32_t account_id = 0;
  bool is_admin = false;  // administrators may join any user's room
  friend bool operator==(const SessionUser&, const SessionUser&) = default;
};

// A session that was let in, as its socket keeps it to see it end: a logout, a lock, a
// role change, a rename or a deletion of its account, or its age, ends it.
class Login {
 public:
  virtual ~Login() = default;
  // Whether it still stands, from what is remembered (the verdicts kept since the last
  // write that can end a session); none when only check() can tell. Never blocks: the
  // session asks before it serves each request, on its own thread.
  virtual std::optional<bool> known() const = 0;
  // Whether it still stands, reading the database when nothing is remembered. May block;
  // thread-safe. A database failure counts as ended, and is logged.
  virtual bool check() const = 0;
  // When its age ends, in milliseconds since the epoch by the process clock
  // (kit::time::now_ms()); none when it has no age of its own. Nothing needs to be written
  // for that end, so no ends() count moves for it: the socket watches the time itself.
  virtual std::optional<std::int64_t> expires_at() const = 0;
};

// A login let in, and what its socket keeps to see it end.
struct Admission {
  SessionUser user;
  std::shared_ptr<const Login> login;
};

class SessionResolver {
 public:
  virtual ~SessionResolver() = default;
  // The account logged in by the request's Cookie header (the whole header value,
  // possibly empty), or none: no session cookie, one that does not decrypt or verify,
  // or a session without a login. May block (the real one reads the database): the
  // listener calls it on a thread of its own, never on an I/O thread. Thread-safe.
  virtual std::optional<Admission> admit(std::string_view cookie_header) const = 0;
  // A count that moves after every write that can end a session; the server checks its
  // open sockets again when it has moved. Never blocks.
  virtual std::uint64_t ends() const = 0;

  // The account of admit().
  std::optional<SessionUser> resolve(std::string_view cookie_header) const {
    auto admitted = admit(cookie_header);
    if (!admitted) return std::nullopt;
    return admitted->user;
  }
};

// Accepts nobody. The server's resolver when none is given, so a server without the
// cookie session opens no socket.
class NoSessions final : public SessionResolver {
 public:
  std::optional<Admission> admit(std::string_view) const override { return std::nullopt; }
  std::uint64_t ends() const override { return 0; }
};

// Test stand-in: the value of the cookie `sessionid` names a session directly, until
// end() ends it. Thread-safe.
class FakeSessionResolver final : public SessionResolver {
 public:
  FakeSessionResolver();
  // `expires_at` (milliseconds since the epoch, by kit::time::now_ms()): when the
  // session's age ends, as a cookie's does; none: never.
  void add(std::string token, SessionUser user, std::optional<std::int64_t> expires_at = std::nullopt);
  // Ends the session of `token` (a logout) and moves ends().
  void end(std::string_view token);
  std::optional<Admission> admit(std::string_view cookie_header) const override;
  std::uint64_t ends() const override;

  struct Sessions;  // shared with the logins it hands out

 private:
  std::shared_ptr<Sessions> sessions_;
};

// The real one: the HTTP server's cookie session, read with the key both servers share
// and checked against the database file at `database` as the HTTP server checks it
// (kt_app_lib/server/session_check.hpp), with a verdict memory of its own: a session
// ended by a logout, or of an account that is gone, changed or locked, lets nobody in,
// and the Login of an open socket sees such an end at the next check. A database
// failure refuses too, and is logged. ends() is db::auth_epoch().
class CookieSessions final : public SessionResolver {
 public:
  CookieSessions(const std::array<std::uint8_t, 64>& key, std::filesystem::path database);
  std::optional<Admission> admit(std::string_view cookie_header) const override;
  std::uint64_t ends() const override;

 private:
  std::array<std::uint8_t, 64> key_;
  std::shared_ptr<kt_app_lib::db::ConnectionPool> db_;
  std::shared_ptr<kt_app_lib::server::session_check::Verdicts> verdicts_;
};

// The value of cookie `name` in a Cookie header ("a=1; sessionid=xyz"), or none.
std::optional<std::string_view> find_cookie(std::string_view cookie_header, std::string_view name);

// The cross-origin rule of the WebSocket server: a browser page may open a socket only
// when the HTTP server serves it, i.e. its origin is "http://" with a host that names
// this machine as the HTTP server's Host rule has it (kt_app_lib/server/framing.hpp: its
// configured address, loopback, "localhost", the machine's names and addresses) and the
// HTTP server's port (80 when the origin names none). A page on any other port of the
// same host is refused. A request without an Origin header does not come from a browser
// page and passes; the origin "null" (sandboxed pages, file:) and an unreadable origin
// do not. The Host header plays no part. Thread-safe.
class HttpPages {
 public:
  HttpPages(std::string_view http_address, std::uint16_t http_port);
  bool operator()(std::optional<std::string_view> origin, std::string_view host_header) const;

 private:
  kt_app_lib::server::framing::HostRule hosts_;
  std::uint16_t port_;
};

}  // namespace kt_ws::access
