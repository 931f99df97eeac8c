/*
 * Checks the UTF-8 helpers against byte strings spelled out by hand: validation, stepping by
 * character, encoding, trimming and finding where a chunk was cut. Malformed input gets as much
 * attention as good input, because the helpers treat it differently: one rejects it, others step
 * over it or stop at it. In the literals a hex escape takes in every hex digit that follows, so
 * the character after one must not be 0-9 or a-f.
 */
#include "common/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace common::text {
namespace {

TEST(Utf8, Validity) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The rows sit on the edges of the encoding: F4 8F BF BF is U+10FFFF and F4 90 80 80 the code
  // point after it, ED A0 80 is U+D800, and C0 AF spells "/" in two bytes where one is enough.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "abc", true},
      {"two to four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation", "\x80", false},
      {"overlong two-byte", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x80\x80\x80", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated at the end", "ok\xE2\x82", false},
      {"bad continuation", "\xC3(", false},
      {"invalid lead", "\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << c.name;
}

// E2 announces three bytes, but the third here is "x", so the length is 1. A caller that steps by
// this length moves on even through broken text.
TEST(Utf8, CharLengthWalksMalformedInputByteByByte) {
  EXPECT_EQ(char_length("\xF0\x9F\x98\x80x"), 4u);
  EXPECT_EQ(char_length("\xE2\x82x"), 1u);
  EXPECT_EQ(char_length("a"), 1u);
}

// One code point for each length from one to four bytes. For example 0xE9 splits into 00011 and
// 101001, giving C3 A9.
TEST(Utf8, AppendEncodesEachLength) {
  std::string out;
  for (const std::uint32_t cp : {0x41u, 0xE9u, 0x20ACu, 0x1F600u}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {" \t\r\n x y \n", "x y"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},          // no-break space, ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // zero-width space is not White_Space
      {"x\xFF ", "x\xFF"},                     // a malformed byte ends the trim
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_whitespace(c.text), c.want) << c.text;
}

// The result is the number of bytes that can be used now while the rest waits for more input: "ab"
// followed by E2 82 gives 2. Text that no further bytes could repair gives npos instead; ED A0 is
// such a case, since A0 after ED already makes a surrogate.
TEST(Utf8, CompletePrefixLeavesOnlyACutOffCharacterOut) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t want;
  };
  constexpr std::size_t bad = std::string_view::npos;
  const Case cases[] = {
      {"empty", "", 0},
      {"whole", "ab\xE2\x82\xAC", 5},
      {"cut after 1 of 3", "ab\xE2", 2},
      {"cut after 2 of 3", "ab\xE2\x82", 2},
      {"cut after 3 of 4", "a\xF0\x9F\x98", 1},
      {"lone continuation", "a\x82", bad},
      {"starts inside a character", "\x82\xACx", bad},
      {"broken before the end", "a\xE2(b", bad},
      {"never-valid byte at the end", "a\xFF", bad},
      {"surrogate lead at the end", "a\xED\xA0", bad},
      {"overlong lead at the end", "a\xC0", bad},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_complete_prefix(c.text), c.want) << c.name;
}

}  // namespace
}  // namespace common::text
