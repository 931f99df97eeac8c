/*
 * Checks a new password against length, character class and confirmation rules, and turns the
 * resulting error into HTML text for the user. The text is walked by code point, so length is
 * counted in characters and not bytes. The first broken rule in a fixed order is the one returned.
 */
#include "kt_app_lib/web/request/password.hpp"

#include <cstdint>

#include "common/text/utf8.hpp"

namespace kt_app_lib::web::request::password {
namespace {

constexpr std::string_view kHelp =
    "\n"
    "<br>Your password must:<br>\n"
    "1) be between 8 and 32 characters<br>\n"
    "2) contain at least one digit<br>\n"
    "3) contain at least one uppercase letter<br>\n"
    "4) contain at least one lowercase letter<br>\n"
    "5) contain at least one symbol<br>\n";

bool white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The next scalar value of valid UTF-8 text (the routes hand over JSON strings, which are);
// a stray byte counts as one character of no class.
std::uint32_t next(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 110 means two bytes, 1110 three, 11110 four,
  // and anything else one.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is taken as a single byte, so the loop below never
  // reads past it.
  if (i + len > s.size()) len = 1;
  std::uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // Each further byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 41 = 233.
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  if (len == 1 && b >= 0x80) c = 0xFFFD;
  i += len;
  return c;
}

}  // namespace

// The last branch takes whatever case is left, so a case added to the type needs its own branch
// before it. The full list of rules follows every message.
std::string PasswordError::to_error_string() const {
  std::string out;
  if (const auto* c = get_if<kit::Case<"TooShort", std::size_t>>()) {
    (void)c;
    out = "Please use a password longer than " + std::to_string(kMinLength) + " characters.<br>";
  } else if (is<kit::Case<"TooLong", std::size_t>>()) {
    out = "Please use a password shorter than " + std::to_string(kMaxLength) + " characters.<br>";
  } else if (is<kit::Case<"MissingDigit">>()) {
    out = "Your password must contain at lease one digit.<br>";
  } else if (is<kit::Case<"MissingUppercase">>()) {
    out = "Your password must contain at least one uppercase letter.<br>";
  } else if (is<kit::Case<"MissingLowercase">>()) {
    out = "Your password must contain at least one lowercase letter.<br>";
  } else if (is<kit::Case<"MissingSymbol">>()) {
    out = "Your password must contain at least one symbol.<br>";
  } else if (is<kit::Case<"ContainsWhitespace">>()) {
    out = "Your password cannot contain whitespace.<br>";
  } else if (is<kit::Case<"Mismatch">>()) {
    out = "The passwords do not match.<br>";
  } else {
    out = "Your new password cannot be the same as your previous password.<br>";
  }
  out += kHelp;
  return out;
}

std::optional<PasswordError> is_acceptable_password(std::string_view password, std::string_view confirmation) {
  std::size_t count = 0;
  bool digit = false, upper = false, lower = false, symbol = false, space = false;
  for (std::size_t i = 0; i < password.size();) {
    const std::uint32_t c = next(password, i);
    // Tested before control characters are skipped: a tab is not counted as a character but must
    // still be found as whitespace.
    space = space || white_space(c);
    if (c < 0x20 || c == 0x7F) continue;
    ++count;
    digit = digit || (c >= '0' && c <= '9');
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
    // These are the printable ASCII characters that are neither letters, digits nor the space. A
    // character outside ASCII adds to the length but meets no class.
    symbol = symbol || (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  }
  // Both limits are inclusive, and the error carries the counted length.
  if (count < kMinLength) return PasswordError(kit::Case<"TooShort", std::size_t>{count});
  if (count > kMaxLength) return PasswordError(kit::Case<"TooLong", std::size_t>{count});
  if (!digit) return PasswordError(kit::Case<"MissingDigit">{});
  if (!upper) return PasswordError(kit::Case<"MissingUppercase">{});
  if (!lower) return PasswordError(kit::Case<"MissingLowercase">{});
  if (!symbol) return PasswordError(kit::Case<"MissingSymbol">{});
  if (space) return PasswordError(kit::Case<"ContainsWhitespace">{});
  // Compared last and byte for byte, so a mismatch is reported only for a password that meets the
  // other rules.
  if (password != confirmation) return PasswordError(kit::Case<"Mismatch">{});
  return std::nullopt;
}

}  // namespace kt_app_lib::web::request::password
