// UTF-8 helpers for text that comes from outside: files, host-program output, user text.
// Well-formed means the Unicode definition: no overlong forms, no surrogates, nothing
// above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common::text {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it does not
// start with one (an empty `s` included).
std::size_t utf8_sequence_length(std::string_view s);

// The same, giving the character's code point too (untouched when the length is 0).
std::size_t decode_utf8(std::string_view s, std::uint32_t& code_point);

// The bytes of one character at the start of non-empty `s`: a well-formed sequence, or a
// single byte where there is none (malformed input is walked byte by byte).
inline std::size_t char_length(std::string_view s) {
  const std::size_t n = utf8_sequence_length(s);
  return n == 0 ? 1 : n;
}

bool valid_utf8(std::string_view s);

// The length of the longest well-formed prefix of `s` after which at most one character
// is cut off (bytes that more bytes could still complete, as when a file is read while
// it is written); npos when `s` holds an ill-formed sequence before its end.
std::size_t utf8_complete_prefix(std::string_view s);

// `s` with every maximal ill-formed subsequence replaced by U+FFFD: a truncated
// "\xE2\x82" is one replacement, not two, as every standard lossy conversion does.
std::string utf8_lossy(std::string_view s);

void append_utf8(std::string& out, std::uint32_t code_point);

// Trims Unicode White_Space from both ends.
std::string_view trim_whitespace(std::string_view s);

// Whether `a` and `b` are equal but for the case of ASCII letters (header names, media
// types, reserved names); other bytes compare as they are, whatever the locale.
inline bool iequals(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace common::text
