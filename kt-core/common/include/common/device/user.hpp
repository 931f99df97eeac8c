// UserId: whose devices, setup, recordables and recipe run something is — the one
// shared physical lab, or one user simulating in a sandbox. A plain copyable value;
// equal and hashable, so it keys the per-user maps of the application state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "kit/serde.hpp"

namespace common::user {

class UserId {
 public:
  // The lab.
  constexpr UserId() = default;
  static constexpr UserId lab() { return UserId(); }
  static constexpr UserId user(std::uint32_t id) { return UserId(id); }

  constexpr bool is_lab() const { return lab_; }
  constexpr bool is_user() const { return !lab_; }
  // The user's number; absent for the lab.
  constexpr std::optional<std::uint32_t> user_number() const {
    return lab_ ? std::nullopt : std::optional<std::uint32_t>(id_);
  }

  // "L" for the lab, the decimal number for a user ("17").
  std::string to_string() const;

  // "L" exactly is the lab; otherwise an unsigned 32-bit decimal with an optional
  // leading "+" and nothing else. Anything else is InvalidUserId ("l", " L", "-1", "").
  static std::expected<UserId, error::Error> parse(std::string_view text);
  // Absent is InvalidUserId.
  static std::expected<UserId, error::Error> from_optional(std::optional<std::string_view> text);
  // A string is parsed; an integer from 0 to 4294967295 gives that user; anything else
  // (null, bool, a larger, negative or fractional number, array, object) is
  // InvalidUserId.
  static std::expected<UserId, error::Error> from_value(const kit::Value& value);

  friend constexpr bool operator==(const UserId& a, const UserId& b) {
    return a.lab_ == b.lab_ && (a.lab_ || a.id_ == b.id_);
  }

 private:
  constexpr explicit UserId(std::uint32_t id) : lab_(false), id_(id) {}
  bool lab_ = true;
  std::uint32_t id_ = 0;
};

}  // namespace common::user

template <>
struct std::hash<common::user::UserId> {
  std::size_t operator()(const common::user::UserId& u) const noexcept {
    const auto n = u.user_number();
    return n ? std::hash<std::uint64_t>{}(*n) : std::hash<std::uint64_t>{}(std::uint64_t{1} << 32);
  }
};

namespace kit {

// JSON: always the text form as a string. Reading takes a string or an integer, read as
// UserId::parse and UserId::from_value (a bad one, a negative or too large number
// included, is the custom error "InvalidUserId"); any other type is an invalid-type
// error expecting "user ID as a number or string". Debug: Lab, User(3).
template <>
struct Codec<common::user::UserId> {
  static Status read(const Value& v, common::user::UserId& out);
  static Value write(const common::user::UserId& u) { return Value(u.to_string()); }
  static void debug(std::string& out, const common::user::UserId& u);
};

}  // namespace kit
