// Strict unsigned 32-bit number parsing for stored iteration counts and \u{...} escapes:
// an optional leading '+', then at least one digit of the radix, nothing else (no
// white space, no '-'). The error kinds are the ones our error texts name.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace kt_util::detail {

enum class IntErrorKind : std::uint8_t { Empty, InvalidDigit, PosOverflow };

inline std::expected<std::uint32_t, IntErrorKind> parse_u32(std::string_view text, unsigned radix) {
  if (text.empty()) return std::unexpected(IntErrorKind::Empty);
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(IntErrorKind::InvalidDigit);
  }
  std::uint64_t value = 0;
  // Left to right, the first problem wins: "FFFFFFFFFz" overflows before the bad digit.
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') digit = static_cast<unsigned>(c - 'a') + 10;
    else if (c >= 'A' && c <= 'Z') digit = static_cast<unsigned>(c - 'A') + 10;
    else return std::unexpected(IntErrorKind::InvalidDigit);
    if (digit >= radix) return std::unexpected(IntErrorKind::InvalidDigit);
    value = value * radix + digit;
    if (value > UINT32_MAX) return std::unexpected(IntErrorKind::PosOverflow);
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace kt_util::detail
