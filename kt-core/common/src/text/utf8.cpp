/*
 * Checks, repairs, decodes, encodes and trims UTF-8 text. Reading goes through one strict decoder,
 * which takes the allowed second-byte range from the lead byte and reports 0 bytes for anything
 * malformed or cut short. The scanning functions step through their input by that length and
 * differ in what they do at 0: reject, stop, substitute or leave the rest alone. No state is kept
 * between calls.
 */
#include "common/text/utf8.hpp"

namespace common::text {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// What a lead byte announces: the sequence length (0 for a byte that starts none) and the
// range of the second byte, which excludes overlong forms, surrogates and values above
// U+10FFFF.
struct Lead {
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

// C0 and C1 start nothing, since two bytes from them could only spell values below 0x80. The
// narrowed ranges work likewise: E0 needs A0 or more to reach U+0800, and ED stops at 9F, just
// before U+D800.
Lead lead(unsigned char b0) {
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2};
  if (b0 >= 0xE0 && b0 <= 0xEF) return {3, static_cast<unsigned char>(b0 == 0xE0 ? 0xA0 : 0x80),
                                        static_cast<unsigned char>(b0 == 0xED ? 0x9F : 0xBF)};
  if (b0 >= 0xF0 && b0 <= 0xF4) return {4, static_cast<unsigned char>(b0 == 0xF0 ? 0x90 : 0x80),
                                        static_cast<unsigned char>(b0 == 0xF4 ? 0x8F : 0xBF)};
  return {};
}

// Decodes the well-formed sequence at the start of `s`; 0 bytes when there is none.
std::size_t decode(std::string_view s, std::uint32_t& cp) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  const Lead l = lead(b0);
  if (l.len == 0 || s.size() < 2) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < l.lo || b1 > l.hi) return 0;
  // Keeps the lead byte's payload bits: 5, 4 or 3 for lengths 2, 3 and 4. For E2 82 AC that gives
  // 2, then 0x82, then 0x20AC. A later byte can still fail, so `cp` means nothing when 0 is
  // returned.
  cp = b0 & (0xFF >> (l.len + 1));
  for (std::size_t i = 1; i < l.len; ++i) {
    if (i >= s.size() || !is_continuation(static_cast<unsigned char>(s[i]))) return 0;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return l.len;
}

// Bytes of the longest prefix of non-empty `s` that could begin a well-formed sequence
// (at least 1): the "maximal subpart" that one replacement character stands for.
std::size_t maximal_subpart(std::string_view s) {
  // E2 82 41 gives 2, while ED A0 80 gives 1 because A0 is outside ED's range.
  const Lead l = lead(static_cast<unsigned char>(s[0]));
  if (l.len == 0) return 1;
  std::size_t i = 1;
  if (i < s.size()) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 < l.lo || b1 > l.hi) return 1;
    ++i;
  }
  while (i < l.len && i < s.size() && is_continuation(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// The range ending at U+200A leaves out the zero-width space U+200B.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s) {
  std::uint32_t cp;
  return decode(s, cp);
}

std::size_t decode_utf8(std::string_view s, std::uint32_t& code_point) { return decode(s, code_point); }

bool valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = utf8_sequence_length(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::size_t utf8_complete_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return i;
  const std::string_view rest = s.substr(i);
  // The length test rejects a lone FF, which is its own maximal subpart but announces length 0. E2
  // 82 at the end counts as cut off (2 of 3 bytes), so the prefix before it is returned; E2 41
  // gives npos.
  const bool cut_off = maximal_subpart(rest) == rest.size() && rest.size() < lead(static_cast<unsigned char>(rest[0])).len;
  return cut_off ? i : std::string_view::npos;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t n = utf8_sequence_length(s);
    if (n > 0) {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
      continue;
    }
    out += "\xEF\xBF\xBD";
    // At least one byte goes each time, so the loop ends.
    s.remove_prefix(maximal_subpart(s));
  }
  return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // U+1F600 becomes F0 9F 98 80.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view trim_whitespace(std::string_view s) {
  // Leading: decode forwards.
  while (!s.empty()) {
    std::uint32_t cp;
    const std::size_t n = decode(s, cp);
    if (n == 0 || !is_white_space(cp)) break;
    s.remove_prefix(n);
  }
  // Trailing: find the start of the last character by skipping continuation bytes.
  while (!s.empty()) {
    // Steps back over at most three bytes, the most continuation bytes a sequence can have.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    std::uint32_t cp;
    const std::size_t n = decode(s.substr(start), cp);
    // The sequence must reach the very end: for 20 80 the space decodes as 1 byte of 2, so
    // trimming stops and the stray byte stays.
    if (n != s.size() - start || !is_white_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace common::text
