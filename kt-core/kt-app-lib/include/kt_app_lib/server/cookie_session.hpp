// The cookie session: the whole session state (a map from key to the JSON text of its
// value) travels in one cookie, "sessionid", encrypted and authenticated with the
// server's 64-byte key, so a client can neither read nor alter it.
//
// Wire form of the cookie value: base64url without padding of nonce(12) | ciphertext |
// tag(16), AES-256-GCM under a key derived from the 64-byte key with HMAC-SHA256; the
// cookie name is bound in as additional data. The plaintext is the JSON object
// {"id": session id, "iat": issue time, "state": {session key: its value's JSON text}}.
//
// Every sealed session has a random id and an issue time (the process clock, kit::time)
// and is refused once kSessionLifetime has passed since then, whatever the browser keeps:
// the cookie itself stays a browser-session cookie. A logout revokes the id until that
// end (db/session.hpp); whether a session still stands besides its age is the check of
// server/session_check.hpp, which both servers run.
//
// Both servers read the cookie: the HTTP server for every request, the WebSocket server
// for its upgrade. Everything here is synchronous, thread-safe and free of the HTTP
// framework and of the database. The key is never logged.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/epoch_memory.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/web/auth.hpp"

namespace kt_app_lib::server::cookie {

inline constexpr std::string_view kCookieName = "sessionid";
inline constexpr std::string_view kUserKey = "uid";
inline constexpr std::size_t kKeyLength = 64;
// A longer cookie value is refused unread (browsers keep at most about 4 KiB per cookie).
inline constexpr std::size_t kMaxValueLength = 4096;

// How long a sealed session is accepted after its issue (a week; no setting changes it).
inline constexpr std::int64_t kSessionLifetimeMs = std::int64_t{7} * 24 * 3600 * 1000;
// 128 random bits in base64url.
inline constexpr std::size_t kSessionIdLength = 22;

using CookieKey = std::array<std::uint8_t, kKeyLength>;
using SessionState = std::map<std::string, std::string, std::less<>>;

// A session as it travels in the cookie.
struct Sealed {
  std::string id;              // kSessionIdLength characters
  std::int64_t issued_at = 0;  // milliseconds since the epoch
  SessionState state;

  // When the session stops being accepted.
  std::int64_t expires_at() const { return issued_at + kSessionLifetimeMs; }
};

// `state` as a new session: a fresh random id, issued now.
Sealed fresh(SessionState state);

// The first 64 bytes of the configured secret; none when it is unset or shorter.
std::optional<CookieKey> key_from_secret(const std::optional<std::string>& secret);
// 64 bytes from the system's cryptographic random source.
CookieKey generate_key();

// The cookie value carrying `session`; a fresh nonce each time.
std::string seal(const Sealed& session, const CookieKey& key);
// The same for `state` as a new session (fresh()).
std::string seal(const SessionState& state, const CookieKey& key);
// The session in a cookie value. SessionGet error when the value is not one this key
// sealed (another key, altered, truncated, too long), its content is not a session, or
// it is not within kSessionLifetimeMs of its issue time by the process clock (either
// way: a clock set back does not stretch a session's life).
std::expected<Sealed, error::Error> open_sealed(std::string_view value, const CookieKey& key);
// Cookies opened lately, so that a session's next requests skip the decryption and the
// parsing of open_sealed(). The age is checked again at every use, so a kept session
// expires as its cookie does; a cookie that does not open is not kept. Holds kCapacity
// cookies and forgets the oldest first. Thread-safe; never blocks on I/O.
class OpenedCookies {
 public:
  static constexpr std::size_t kCapacity = 256;
  explicit OpenedCookies(const CookieKey& key, std::size_t capacity = kCapacity) : key_(key), kept_(capacity) {}
  // open_sealed(value, key).
  std::expected<Sealed, error::Error> open(std::string_view value);

 private:
  CookieKey key_;
  // A cookie, once opened, opens the same way for ever: the count stays at 0.
  kit::EpochMemory<std::shared_ptr<const Sealed>> kept_;
};
// The state of open_sealed().
std::expected<SessionState, error::Error> open(std::string_view value, const CookieKey& key);

// The value of cookie `name` in a Cookie request header ("a=1; sessionid=...").
std::optional<std::string_view> find_cookie(std::string_view cookie_header, std::string_view name = kCookieName);

// The logged-in account of a session: its "uid" value. ResponseError UserSessionNotFound
// when there is none; the Json error when it cannot be read as a User.
std::expected<web::auth::User, error::Error> user_of(const SessionState& state);
// The logged-in account of a request's Cookie header in one step: find the cookie, open
// it, read "uid". A missing or unreadable cookie is the SessionGet error.
std::expected<web::auth::User, error::Error> session_user(std::string_view cookie_header, const CookieKey& key);

// The Set-Cookie value that stores `session` (HttpOnly, SameSite=Lax, Path=/, no
// Max-Age: a browser-session cookie); an empty state removes the cookie instead. A
// Generic error when the sealed value is over kMaxValueLength: no browser would keep
// it, and this server would not open it.
std::expected<std::string, error::Error> set_cookie_value(const Sealed& session, const CookieKey& key);
// The same for `state` as a new session.
std::expected<std::string, error::Error> set_cookie_value(const SessionState& state, const CookieKey& key);

}  // namespace kt_app_lib::server::cookie
