// Who may open a WebSocket: the login carried by the HTTP server's session cookie, and
// the page the browser opened the socket from.
//
// SessionResolver is the port to the cookie session: the HTTP server owns the cookie
// format and its key, and hands the WebSocket server a resolver that reads the same
// cookie. FakeSessionResolver stands in for it in tests.
#pragma once

#include <array>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kt_app_lib::db {
class ConnectionPool;
}

namespace kt_ws::access {

// The logged-in account of a session cookie.
struct SessionUser {
  std::uint32_t account_id = 0;
  bool is_admin = false;  // administrators may join any user's room
  friend bool operator==(const SessionUser&, const SessionUser&) = default;
};

class SessionResolver {
 public:
  virtual ~SessionResolver() = default;
  // The account logged in by the request's Cookie header (the whole header value,
  // possibly empty), or none: no session cookie, one that does not decrypt or verify,
  // or a session without a login. May block (the real one reads the database): the
  // listener calls it on a thread of its own, never on an I/O thread. Thread-safe.
  virtual std::optional<SessionUser> resolve(std::string_view cookie_header) const = 0;
};

// Accepts nobody. The server's resolver when none is given, so a server without the
// cookie session opens no socket.
class NoSessions final : public SessionResolver {
 public:
  std::optional<SessionUser> resolve(std::string_view) const override { return std::nullopt; }
};

// Test stand-in: the value of the cookie `sessionid` names a session directly.
class FakeSessionResolver final : public SessionResolver {
 public:
  void add(std::string token, SessionUser user) { sessions_[std::move(token)] = user; }
  std::optional<SessionUser> resolve(std::string_view cookie_header) const override;

 private:
  std::map<std::string, SessionUser, std::less<>> sessions_;
};

// The real one: the HTTP server's cookie session, read with the key both servers share
// and checked against the database file at `database` as the HTTP server checks it
// (kt_app_lib/server/session_check.hpp): a session ended by a logout, or of an account
// that is gone, changed or locked, lets nobody in. A database failure refuses too, and
// is logged.
class CookieSessions final : public SessionResolver {
 public:
  CookieSessions(const std::array<std::uint8_t, 64>& key, std::filesystem::path database);
  std::optional<SessionUser> resolve(std::string_view cookie_header) const override;

 private:
  std::array<std::uint8_t, 64> key_;
  std::shared_ptr<kt_app_lib::db::ConnectionPool> db_;
};

// The value of cookie `name` in a Cookie header ("a=1; sessionid=xyz"), or none.
std::optional<std::string_view> find_cookie(std::string_view cookie_header, std::string_view name);

// The cross-origin rule of the servers: a request from a browser page is accepted only
// when the page's origin names the host the request was sent to (the Host header),
// whatever the port or scheme. Host names compare without regard to case. A request
// without an Origin header does not come from a browser page and passes; the origin
// "null" (sandboxed pages, file:) and an unreadable origin do not.
bool origin_allowed(std::optional<std::string_view> origin, std::string_view host_header);

}  // namespace kt_ws::access
