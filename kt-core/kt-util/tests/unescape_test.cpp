/*
 * Runs tables of inputs through unescape and compares either the output text or the error and its
 * display text; a last table checks the debug text of errors built by hand. The rows fix the
 * quoting rules: enclosing quotes are removed, backslash escapes count only inside double quotes,
 * and a quote still open at the end is no error. The index in an error counts characters from
 * zero.
 */
#include "kt_util/unescape.hpp"

#include <gtest/gtest.h>

#include "kit/serde.hpp"

namespace kt_util::unescape {
namespace {

struct Ok {
  const char* name;
  std::string input;
  std::string output;
};

TEST(KtUtilUnescape, ValidInputs) {
  // Raw literals keep backslashes as typed, so the "escape n" input is four characters (quote,
  // backslash, n, quote) and must come out as one line feed. Hex digits in braces name a code
  // point: 1F600 becomes the four UTF-8 bytes F0 9F 98 80, and e9 is accepted though the input
  // ends before the brace closes.
  const Ok cases[] = {
      {"empty", "", ""},
      {"plain", "hello world", "hello world"},
      {"backslash outside quotes is kept", R"(a\nb)", R"(a\nb)"},
      {"backslash inside single quotes is kept", R"('a\nb')", R"(a\nb)"},
      {"quotes are dropped", R"(say "hi" 'there')", "say hi there"},
      {"double quote inside single quotes", R"('a"b')", "a\"b"},
      {"single quote inside double quotes", R"("a'b")", "a'b"},
      {"unclosed double quote runs to the end", R"("a\tb)", "a\tb"},
      {"unclosed single quote runs to the end", R"('a\tb)", R"(a\tb)"},
      {"escape n", R"("\n")", "\n"},
      {"every simple escape", R"("\ \"\$\'\\\`\a\b\t\n\v\f\r\e\E")",
       std::string(" \"$'\\`\a\b\t\n\v\f\r\x1b\x1b")},
      {"unicode escape", R"("\u{41}")", "A"},
      {"unicode escape with plus and upper case", R"("\u{+4F}")", "O"},
      {"unicode escape beyond the BMP", R"("\u{1F600}")", "\xF0\x9F\x98\x80"},
      {"unicode escape without closing brace", R"("\u{e9)", "\xC3\xA9"},
      {"multi-byte characters pass", "\"\xC3\xA9\" '\xE2\x82\xAC'", "\xC3\xA9 \xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = unescape(c.input);
    // Ends the test on an error, because reading *result below needs a value.
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, c.output);
  }
}

struct Err {
  const char* name;
  std::string input;
  UnescapeError error;
  std::string display;
};

// Builds the nested error for digits that did not parse as hex. The display text repeats the
// digits, so empty ones leave two spaces in a row in "could not parse  as u32 hex".
UnescapeError hex_failed(IntErrorKind kind, std::string digits, std::size_t index, std::string input) {
  return InvalidUnicode{ParseUnicodeError(ParseHexFailed{ParseIntError{kind}, std::move(digits)}), index,
                        std::move(input)};
}

TEST(KtUtilUnescape, EveryErrorText) {
  // The index is that of the character after the backslash: in ab"\x" the backslash is at 3 and x
  // at 4. With nothing after it, as in "abc\, it is the backslash's own index, 4. A two-byte
  // character moves the index by one, so the q in the third row is at 3, not 4. Hex 100000000 is
  // 2^32, one more than 32 bits hold; D800 (55296) and 110000 (1114112) fit but are not valid
  // characters.
  const Err cases[] = {
      {"unknown escape", R"(ab"\x")", InvalidEscape{R"(\x)", 4, R"(ab"\x")"}, R"(invalid escape \x at 4 in ab"\x")"},
      {"backslash at the end", R"("abc\)", InvalidEscape{"\\", 4, R"("abc\)"}, R"(invalid escape \ at 4 in "abc\)"},
      {"position counts characters, not bytes", "\"\xC3\xA9\\q\"", InvalidEscape{"\\q", 3, "\"\xC3\xA9\\q\""},
       "invalid escape \\q at 3 in \"\xC3\xA9\\q\""},
      {"escape of a multi-byte character", "\"\\\xC3\xA9\"", InvalidEscape{"\\\xC3\xA9", 2, "\"\\\xC3\xA9\""},
       "invalid escape \\\xC3\xA9 at 2 in \"\\\xC3\xA9\""},
      {"brace not found", R"("\u41")", InvalidUnicode{ParseUnicodeError(kit::Case<"BraceNotFound">{}), 2, R"("\u41")"},
       R"(\u could not be parsed at 2 in "\u41": expected '{' character in unicode escape)"},
      {"brace not found at the end", R"("\u)", InvalidUnicode{ParseUnicodeError(kit::Case<"BraceNotFound">{}), 2, R"("\u)"},
       R"(\u could not be parsed at 2 in "\u: expected '{' character in unicode escape)"},
      {"empty braces", R"("\u{}")", hex_failed(IntErrorKind::Empty, "", 2, R"("\u{}")"),
       R"(\u could not be parsed at 2 in "\u{}": could not parse  as u32 hex: cannot parse integer from empty string)"},
      {"invalid hex digit", R"(x"\u{4g}")", hex_failed(IntErrorKind::InvalidDigit, "4g", 3, R"(x"\u{4g}")"),
       R"(\u could not be parsed at 3 in x"\u{4g}": could not parse 4g as u32 hex: invalid digit found in string)"},
      {"a lone plus sign", R"("\u{+}")", hex_failed(IntErrorKind::InvalidDigit, "+", 2, R"("\u{+}")"),
       R"(\u could not be parsed at 2 in "\u{+}": could not parse + as u32 hex: invalid digit found in string)"},
      {"number too large", R"("\u{100000000}")", hex_failed(IntErrorKind::PosOverflow, "100000000", 2, R"("\u{100000000}")"),
       R"(\u could not be parsed at 2 in "\u{100000000}": could not parse 100000000 as u32 hex: number too large to fit in target type)"},
      {"surrogate", R"("\u{D800}")",
       InvalidUnicode{ParseUnicodeError(ParseUnicodeFailed{55296}), 2, R"("\u{D800}")"},
       R"(\u could not be parsed at 2 in "\u{D800}": could not parse 55296 as a unicode char)"},
      {"above the last code point", R"("\u{110000}")",
       InvalidUnicode{ParseUnicodeError(ParseUnicodeFailed{0x110000}), 2, R"("\u{110000}")"},
       R"(\u could not be parsed at 2 in "\u{110000}": could not parse 1114112 as a unicode char)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = unescape(c.input);
    // The streamed *result is evaluated only when this check fails, which is just when a value
    // exists.
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error(), c.error) << kit::debug(result.error());
    EXPECT_EQ(result.error().to_string(), c.display);
  }
}

TEST(KtUtilUnescape, DebugTextNamesKindsAndFields) {
  // Debug text quotes and escapes strings, so a"b prints as "a\"b", whereas the display text
  // inserts the input unchanged.
  const struct {
    UnescapeError error;
    std::string debug;
  } cases[] = {
      {InvalidEscape{"\\x", 3, "a\"b"}, R"(InvalidEscape { escape: "\\x", index: 3, string: "a\"b" })"},
      {InvalidUnicode{ParseUnicodeError(kit::Case<"BraceNotFound">{}), 2, "s"},
       R"(InvalidUnicode { source: BraceNotFound, index: 2, string: "s" })"},
      {hex_failed(IntErrorKind::Empty, "", 2, "s"),
       R"(InvalidUnicode { source: ParseHexFailed { source: ParseIntError { kind: Empty }, string: "" }, index: 2, string: "s" })"},
      {InvalidUnicode{ParseUnicodeError(ParseUnicodeFailed{55296}), 2, "s"},
       R"(InvalidUnicode { source: ParseUnicodeFailed { value: 55296 }, index: 2, string: "s" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::debug(c.error), c.debug);
}

}  // namespace
}  // namespace kt_util::unescape
