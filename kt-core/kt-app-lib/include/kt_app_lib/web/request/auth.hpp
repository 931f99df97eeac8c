// A short-lived ticket kept in the cookie session: issued by the registration-code check
// (no user name) and by a login with an expired password or a granted reset request (the
// account's name), and shown back by the registration or the password reset.
//
// The text comes from the system's cryptographic random source, 30 characters drawn
// without bias; it is compared in constant time and never logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.hpp"
#include "kit/record.hpp"
#include "kt_entity/types.hpp"

namespace kt_app_lib::web::request::auth {

inline constexpr std::size_t kTokenLength = 30;
inline constexpr std::chrono::seconds kTokenLifetime{120};

// Equality of two texts that takes the same time wherever they first differ.
bool constant_time_equal(std::string_view a, std::string_view b);

struct Token {
  std::string token;
  std::optional<std::string> username;
  kt_entity::DateTime expires_at;

  // A new ticket valid for `duration` from now (kt_util::time::now).
  static Token make(std::chrono::nanoseconds duration, std::optional<std::string> username);
  // True from expires_at on.
  bool expired() const;
  // Whether `given` is this ticket's text (constant time).
  bool matches(std::string_view given) const { return constant_time_equal(token, given); }

  std::string to_json() const;
  static std::expected<Token, kit::Error> from_json(std::string_view text);

  friend bool operator==(const Token&, const Token&) = default;
  static constexpr auto kit_record() {
    return kit::record("Token", kit::field("token", &Token::token), kit::field("username", &Token::username),
                       kit::field("expires_at", &Token::expires_at));
  }
};

}  // namespace kt_app_lib::web::request::auth
