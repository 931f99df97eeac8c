// The cookie session: the whole session state (a map from key to the JSON text of its
// value) travels in one cookie, "sessionid", encrypted and authenticated with the
// server's 64-byte key, so a client can neither read nor alter it.
//
// Wire form of the cookie value: base64url without padding of nonce(12) | ciphertext |
// tag(16), AES-256-GCM under a key derived from the 64-byte key with HMAC-SHA256; the
// cookie name is bound in as additional data. The plaintext is a JSON object whose
// members are the session keys, each holding its value's JSON text as a string.
//
// Both servers read the cookie: the HTTP server for every request, the WebSocket server
// for its upgrade (session_user). Everything here is synchronous, thread-safe and free
// of the HTTP framework. The key is never logged.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kt_app_lib/error.hpp"
#include "kt_app_lib/web/auth.hpp"

namespace kt_app_lib::server::cookie {

inline constexpr std::string_view kCookieName = "sessionid";
inline constexpr std::string_view kUserKey = "uid";
inline constexpr std::size_t kKeyLength = 64;
// A longer cookie value is refused unread (browsers keep at most about 4 KiB per cookie).
inline constexpr std::size_t kMaxValueLength = 4096;

using CookieKey = std::array<std::uint8_t, kKeyLength>;
using SessionState = std::map<std::string, std::string, std::less<>>;

// The first 64 bytes of the configured secret; none when it is unset or shorter.
std::optional<CookieKey> key_from_secret(const std::optional<std::string>& secret);
// 64 bytes from the system's cryptographic random source.
CookieKey generate_key();

// The cookie value carrying `state`; a fresh nonce each time.
std::string seal(const SessionState& state, const CookieKey& key);
// The state in a cookie value. SessionGet error when the value is not one this key
// sealed (another key, altered, truncated, too long) or its content is not a session.
std::expected<SessionState, error::Error> open(std::string_view value, const CookieKey& key);

// The value of cookie `name` in a Cookie request header ("a=1; sessionid=...").
std::optional<std::string_view> find_cookie(std::string_view cookie_header, std::string_view name = kCookieName);

// The logged-in account of a session: its "uid" value. ResponseError UserSessionNotFound
// when there is none; the Json error when it cannot be read as a User.
std::expected<web::auth::User, error::Error> user_of(const SessionState& state);
// The logged-in account of a request's Cookie header in one step: find the cookie, open
// it, read "uid". A missing or unreadable cookie is the SessionGet error.
std::expected<web::auth::User, error::Error> session_user(std::string_view cookie_header, const CookieKey& key);

// The Set-Cookie value that stores `state` (HttpOnly, SameSite=Lax, Path=/, no
// Max-Age: a browser-session cookie); an empty state removes the cookie instead.
std::string set_cookie_value(const SessionState& state, const CookieKey& key);

}  // namespace kt_app_lib::server::cookie
