/*
 * Splits a URL query into decoded pairs and parses decimal numbers for the record reader.
 * Splitting comes before decoding, so an escaped %26 or %3D stays part of its key or value.
 */
#include "query_impl.hpp"

#include "common/text/utf8.hpp"

namespace kt_app_lib::web::query::detail {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' is a space and %XX a byte; a '%' not followed by two hex digits stays as it is.
// Bytes that are not UTF-8 become replacement characters.
std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      // For %41 this gives 4 * 16 + 1 = 65, the letter A.
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  // Done on the whole text, since one character can span several %XX bytes.
  return common::text::utf8_lossy(out);
}

}  // namespace

std::vector<Pair> pairs(std::string_view query) {
  std::vector<Pair> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Only the first '=' splits: a=b=c has the value b=c, and a pair without '=' has an empty
    // value.
    out.push_back({decode(pair.substr(0, eq)), decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1))});
  }
  return out;
}

std::expected<std::uint64_t, std::string> parse_digits(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::uint64_t n = 0;
  // The scan goes on after an overflow, so a later non-digit is still reported as an invalid
  // digit.
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so n never wraps: with n = 1844674407370955161 a next digit 5
    // fits, but 6 lowers the bound to 1844674407370955160.
    if (n > (UINT64_MAX - d) / 10) overflow = true;
    else n = n * 10 + d;
  }
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  return n;
}

}  // namespace kt_app_lib::web::query::detail
