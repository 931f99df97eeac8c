// Small UTF-8 helpers for host-program output and user text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kt_util::detail {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it does not
// start with one (an empty `s` included).
std::size_t utf8_sequence_length(std::string_view s);

// The bytes of one character at the start of non-empty `s`: a well-formed sequence, or a
// single byte where there is none (malformed input is walked byte by byte).
inline std::size_t char_length(std::string_view s) {
  const std::size_t n = utf8_sequence_length(s);
  return n == 0 ? 1 : n;
}

bool valid_utf8(std::string_view s);

// `s` with every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

void append_utf8(std::string& out, std::uint32_t code_point);

// Trims Unicode White_Space from both ends.
std::string_view trim_whitespace(std::string_view s);

}  // namespace kt_util::detail
