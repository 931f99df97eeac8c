// Shell-style unquoting: single-quoted parts are literal, double-quoted parts may hold
// backslash escapes, and the quote characters themselves are dropped.
//
//   unescape(R"(say "hi\tthere" 'and \n')")  ->  "say hi<TAB>there and \n"
//
// Positions in errors count characters (UTF-8 sequences), not bytes. The first error ends
// the walk; no partial result is returned. An unclosed quote is not an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"

namespace kt_util::unescape {

// The number parser's error inside a \u{...} escape.
enum class IntErrorKind : std::uint8_t { Empty, InvalidDigit, PosOverflow };

struct ParseIntError {
  IntErrorKind kind = IntErrorKind::Empty;
  // "cannot parse integer from empty string", "invalid digit found in string",
  // "number too large to fit in target type".
  std::string to_string() const;
  friend bool operator==(const ParseIntError&, const ParseIntError&) = default;
  static constexpr auto kit_record() {
    return kit::record("ParseIntError", kit::field("kind", &ParseIntError::kind));
  }
};

// The payload records are named after their cases, so that the debug text of the error
// reads like a struct variant: ParseHexFailed { source: ..., string: "" }.
struct ParseHexFailed {
  ParseIntError source;
  std::string string;  // what stood between the braces
  friend bool operator==(const ParseHexFailed&, const ParseHexFailed&) = default;
  static constexpr auto kit_record() {
    return kit::record("ParseHexFailed", kit::field("source", &ParseHexFailed::source),
                       kit::field("string", &ParseHexFailed::string));
  }
};

struct ParseUnicodeFailed {
  std::uint32_t value = 0;
  friend bool operator==(const ParseUnicodeFailed&, const ParseUnicodeFailed&) = default;
  static constexpr auto kit_record() {
    return kit::record("ParseUnicodeFailed", kit::field("value", &ParseUnicodeFailed::value));
  }
};

struct ParseUnicodeError : kit::Enum<kit::Case<"BraceNotFound">,
                                     kit::Case<"ParseHexFailed", ParseHexFailed>,
                                     kit::Case<"ParseUnicodeFailed", ParseUnicodeFailed>> {
  using Enum::Enum;
  std::string to_string() const;
};

struct InvalidEscape {
  std::string escape;  // the escape as written: a backslash and the character after it
  std::size_t index = 0;
  std::string string;  // the whole input
  friend bool operator==(const InvalidEscape&, const InvalidEscape&) = default;
  static constexpr auto kit_record() {
    return kit::record("InvalidEscape", kit::field("escape", &InvalidEscape::escape),
                       kit::field("index", &InvalidEscape::index),
                       kit::field("string", &InvalidEscape::string));
  }
};

struct InvalidUnicode {
  ParseUnicodeError source;
  std::size_t index = 0;  // position of the 'u'
  std::string string;     // the whole input
  friend bool operator==(const InvalidUnicode&, const InvalidUnicode&) = default;
  static constexpr auto kit_record() {
    return kit::record("InvalidUnicode", kit::field("source", &InvalidUnicode::source),
                       kit::field("index", &InvalidUnicode::index),
                       kit::field("string", &InvalidUnicode::string));
  }
};

struct UnescapeError : kit::Enum<kit::Case<"InvalidEscape", InvalidEscape>,
                                 kit::Case<"InvalidUnicode", InvalidUnicode>> {
  using Enum::Enum;
  std::string to_string() const;
};

std::expected<std::string, UnescapeError> unescape(std::string_view text);

}  // namespace kt_util::unescape

template <>
struct kit::EnumTraits<kt_util::unescape::IntErrorKind> {
  using E = kt_util::unescape::IntErrorKind;
  static constexpr std::string_view name = "IntErrorKind";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<E>, 3> entries{
      {{E::Empty, "Empty"}, {E::InvalidDigit, "InvalidDigit"}, {E::PosOverflow, "PosOverflow"}}};
};

namespace kt_util::unescape::detail {
// Debug text of an error enum whose payloads are records named after their cases: the
// record alone ("InvalidEscape { escape: ... }"), or the bare name for a unit case.
template <class E>
void debug_struct_variants(std::string& out, const E& e) {
  std::visit(
      [&](const auto& c) {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (C::has_payload) kit::debug_to(out, c.value);
        else out += C::name;
      },
      e.as_variant());
}
}  // namespace kt_util::unescape::detail

template <>
struct kit::Codec<kt_util::unescape::ParseUnicodeError> {
  static void debug(std::string& out, const kt_util::unescape::ParseUnicodeError& e) {
    kt_util::unescape::detail::debug_struct_variants(out, e);
  }
};

template <>
struct kit::Codec<kt_util::unescape::UnescapeError> {
  static void debug(std::string& out, const kt_util::unescape::UnescapeError& e) {
    kt_util::unescape::detail::debug_struct_variants(out, e);
  }
};
