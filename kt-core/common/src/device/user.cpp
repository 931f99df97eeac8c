#include "common/device/user.hpp"

#include <limits>

namespace common::user {

std::string UserId::to_string() const { return lab_ ? std::string("L") : std::to_string(id_); }

std::expected<UserId, error::Error> UserId::parse(std::string_view text) {
  if (text == "L") return UserId::lab();
  // Rust's u32 parsing: an optional "+", then at least one ASCII digit, no overflow.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(error::Error());
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(error::Error());
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(error::Error());
  }
  return UserId::user(static_cast<std::uint32_t>(n));
}

std::expected<UserId, error::Error> UserId::from_optional(std::optional<std::string_view> text) {
  if (!text) return std::unexpected(error::Error());
  return parse(*text);
}

std::expected<UserId, error::Error> UserId::from_value(const kit::Value& value) {
  switch (value.kind()) {
    case kit::Value::Kind::String: return parse(value.as_string());
    case kit::Value::Kind::UInt: {
      // A number beyond the user ids names no user; cut to 32 bits it would name another.
      const std::uint64_t n = value.as_uint();
      if (n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(error::Error());
      return UserId::user(static_cast<std::uint32_t>(n));
    }
    default: return std::unexpected(error::Error());
  }
}

}  // namespace common::user

namespace kit {

Status Codec<common::user::UserId>::read(const Value& v, common::user::UserId& out) {
  using common::user::UserId;
  switch (v.kind()) {
    case Value::Kind::String: {
      auto parsed = UserId::parse(v.as_string());
      if (!parsed) return std::unexpected(custom("InvalidUserId"));
      out = *parsed;
      return {};
    }
    case Value::Kind::UInt:
    case Value::Kind::Int: {
      // A number outside the user ids (negative, or beyond 32 bits) names no user: cut
      // to 32 bits it would name another one.
      auto id = UserId::from_value(v);
      if (!id) return std::unexpected(custom("InvalidUserId"));
      out = *id;
      return {};
    }
    default: return std::unexpected(invalid_type(v, "user ID as a number or string"));
  }
}

void Codec<common::user::UserId>::debug(std::string& out, const common::user::UserId& u) {
  if (const auto n = u.user_number()) {
    out += "User(" + std::to_string(*n) + ")";
  } else {
    out += "Lab";
  }
}

}  // namespace kit
