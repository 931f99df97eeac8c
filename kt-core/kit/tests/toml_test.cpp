// The TOML reading path on text the parser library must never see: keys and nesting
// deep enough to overflow its stack, characters it mishandles. Each is an error with
// its place, and the valid forms around them still read.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kit/serde.hpp"

namespace kit_test {
namespace {

// Puts sep between the parts but not after the last, so ("a", 3, ".") gives a.a.a and n = 0 gives
// an empty string. The reserve counts one separator too many, which keeps the loop free of
// reallocation even for 200,000 parts.
std::string repeated(std::string_view part, std::size_t n, std::string_view sep) {
  std::string out;
  out.reserve(n * (part.size() + sep.size()));
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += sep;
    out += part;
  }
  return out;
}

// The depth cases all stop at the 128th level, and their columns follow from that. In a.a.a the
// 128th dot is at column 2 * 128 = 256; a leading [ or [[ moves it to 257 or 258. With quoted
// parts and " . " each step is six wide, so it is at 6 * 128 - 1 = 767. Brackets count the same
// way: after "a = " the 128th [ is at column 132. Dots and braces share one count: two inline
// tables with 59 dots each, three braces and seven more dots make 128, at column 268.
TEST(Reader, TomlTextRefusedBeforeTheParser) {
  struct Case {
    const char* name;
    std::string text;
    // Compared in full, place included, so rewording a message or moving the point where a check
    // fires breaks these cases.
    const char* error;  // the whole message
  };
  // The column is that of the first character that cannot be accepted, after any blanks: "[\t" and
  // a line break fail at column 3, past the tab. Where something is missing, it is the place where
  // it should have been: "a = 1979-05-27 1" fails at column 17, the line break where the second
  // hour digit would stand. The case with a NUL gives its length, 5, because a string built from
  // the bare literal would end at the NUL.
  const Case cases[] = {
      {"dotted key of 200,000 parts", repeated("a", 200000, ".") + " = 1\n",
       "recursion limit exceeded at line 1 column 256"},
      {"dotted key of 200,000 quoted parts", repeated("\"a\"", 200000, " . ") + " = 1\n",
       "recursion limit exceeded at line 1 column 767"},
      {"table header of 200,000 parts", "x = 1\n[" + repeated("a", 200000, ".") + "]\nb = 1\n",
       "recursion limit exceeded at line 2 column 257"},
      {"array of tables header of 200,000 parts", "[[" + repeated("a", 200000, ".") + "]]\n",
       "recursion limit exceeded at line 1 column 258"},
      {"dotted keys in nested inline tables", "a = " + repeated("{ " + repeated("b", 60, ".") + " = ", 3, "") + "1 } } }\n",
       "recursion limit exceeded at line 1 column 268"},
      {"300 nested arrays", "a = " + std::string(300, '[') + std::string(300, ']') + "\n",
       "recursion limit exceeded at line 1 column 132"},
      {"a letter after a value", "a = 1 \xE3\x81\x82\n",  // あ
       "non-ASCII characters are allowed only in strings and comments at line 1 column 7"},
      {"C2 A1 alone", "\xC2\xA1", "non-ASCII characters are allowed only in strings and comments at line 1 column 1"},
      {"Cyrillic at the start of a line", "a = 1\n\xD0\xB6 = 2\n",
       "non-ASCII characters are allowed only in strings and comments at line 2 column 1"},
      {"ideographic comma after a header", "[t] \xE3\x80\x81\n",
       "non-ASCII characters are allowed only in strings and comments at line 1 column 5"},
      {"Greek after an inline table", "t = { a = 1 } \xCE\xB1\n",
       "non-ASCII characters are allowed only in strings and comments at line 1 column 15"},
      {"header opened by NUL", std::string("[\0a]\n", 5),
       "control characters other than TAB are not allowed at line 1 column 2"},
      {"header opened by U+0001", "[\x01]\n", "control characters other than TAB are not allowed at line 1 column 2"},
      {"header opened by DEL", "[\x7F]\n", "control characters other than TAB are not allowed at line 1 column 2"},
      {"header opened by U+0080", "[\xC2\x80]\n",
       "non-ASCII characters are allowed only in strings and comments at line 1 column 2"},
      {"header opened by a dot", "[.a]\n", "a table header must start with a key at line 1 column 2"},
      {"array header opened by `=`", "a = 1\n[[ =]]\n", "a table header must start with a key at line 2 column 4"},
      {"header opened by a line break", "[\t\n", "a table header must start with a key at line 1 column 3"},
      {"header opened by a third bracket", "[[[a]]]\n", "a table header must start with a key at line 1 column 3"},
      {"string glued to a number", "a = 1\"\xE3\x81\x82\"\n",
       "unexpected character in a number, date or time at line 1 column 6"},
      {"string glued to a number's dot", "a = [1.'\xCE\xB1']\n",
       "unexpected character in a number, date or time at line 1 column 8"},
      {"non-ASCII inside a number", "a = 1\xE3\x81\x82\n",
       "non-ASCII characters are allowed only in strings and comments at line 1 column 6"},
      {"string glued to a boolean", "a = true\"x\"\n", "expected a separator before a string at line 1 column 9"},
      {"string glued to a string in an inline table", "t = { d = 'a''x' }\n",
       "expected a separator before a string at line 1 column 14"},
      {"array closed by a brace", "a = [1.5,\n  } ]\n", "mismatched bracket at line 2 column 3"},
      {"inline table closed by a bracket", "a = { b = [1] ]\n", "mismatched bracket at line 1 column 15"},
      {"quoted text inside a number", "a = 1{9'\xD0\xB6'\n", "unexpected character in a number, date or time at line 1 column 6"},
      {"brace inside a date and time", "a = 1979-05-27T07{:32:00Z\n",
       "unexpected character in a number, date or time at line 1 column 18"},
      {"quoted text after a date and a time parted by a space", "a = 1979-05-27 07:32:00'\xD0\xB6'\n",
       "unexpected character in a number, date or time at line 1 column 24"},
      {"no time after the T of a date", "a = { b = 1979-05-27T:32:00Z }\n",
       "unexpected character in a number, date or time at line 1 column 21"},
      {"one digit after a date and a space", "a = 1979-05-27 1\n", "incomplete time after a date at line 1 column 17"},
      {"control character in a string", "a = \"x\x02\"\n",
       "control characters other than TAB are not allowed at line 1 column 7"},
      {"non-ASCII after a line-ending backslash", "a = \"\"\"x\\\n  \xE3\x81\x82\"\"\"\n",
       "a line-ending backslash must be followed by ASCII at line 2 column 3"},
      {"non-ASCII escaped in a multi-line string", "a = \"\"\"\\\xCE\xB1\"\"\"\n",
       "a backslash in a multi-line string must be followed by ASCII at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto r = kit::parse_toml(c.text);
    // Must come before error() is read, since there is no error to look at when the text was
    // accepted. It also ends the test, so the cases after the first accepted text do not run.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

// The counterpart of the refusals above: the same characters, brackets and dots inside strings,
// quoted keys and comments must pass, so a stricter check there would show up here.
TEST(Reader, TomlNonAsciiInStringsAndCommentsReads) {
  struct Case {
    const char* name;
    std::string text;
    const char* json;  // the document as a generic value
  };
  // Some cases turn on where a string ends. Four closing quotes leave one in the text, and five
  // leave two. A line-ending backslash swallows the line break and the indent after it, so the two
  // lines join as "あb". The byte order mark is a literal of its own because a hex escape takes in
  // every hex digit that follows, and the "a" of "a = 1" is one. A date and time parted by a space
  // comes out with a T, and -inf comes out as null.
  const Case cases[] = {
      {"basic string", "a = \"\xE3\x81\x82 \xC3\xA9 \xD0\xB6 \xE3\x80\x81 \xC2\xA1\"", R"({"a":"あ é ж 、 ¡"})"},
      {"comments", "# \xE3\x82\xB3\xE3\x83\xA1\n  a = 1 # \xD0\xB6\n# \xC2\xA1", R"({"a":1})"},
      {"quoted keys and a literal string", "\"\xD0\xBA\" = '\xCE\xB1'\n[\"\xD0\xBA\xD0\xBA\".b]\nc = 1\n",
       R"({"к":"α","кк":{"b":{"c":1}}})"},
      {"escaped quote then non-ASCII", "a = \"x\\\"\xE3\x81\x82\"", R"({"a":"x\"あ"})"},
      {"multi-line basic string", "a = \"\"\"\n\xE3\x81\x82\\\n  b\"\"\"\"", R"({"a":"あb\""})"},
      {"multi-line literal string", "a = '''\xD0\xB6 \\ #'''''\nb = 1", R"({"a":"ж \\ #''","b":1})"},
      {"brackets and dots inside strings", "a = \"[x.y]\"\nb = ['{', \"}\"]\n", R"({"a":"[x.y]","b":["{","}"]})"},
      {"byte order mark", "\xEF\xBB\xBF" "a = 1", R"({"a":1})"},
      {"key of 100 parts", repeated("a", 100, ".") + " = 1.5", nullptr},
      {"numbers, dates and times", "a = [+1.5e3, 0x1F, 1979-05-27 07:32:00Z, 07:32:00.5]\nb=-inf#\xC2\xA1\n",
       R"({"a":[1500.0,31,"1979-05-27T07:32:00Z","07:32:00.5"],"b":null})"},
      {"arrays of tables and inline tables", "[[p]]\nq = { r = [1.5, { s = 2 }] }\n[[p]]\n",
       R"({"p":[{"q":{"r":[1.5,{"s":2}]}},{}]})"},
  };
  for (const auto& c : cases) {
    auto r = kit::parse_toml(c.text);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    // The key of 100 parts has no expected text: its 99 dots stay below the depth limit, and
    // reading it at all is the point.
    if (c.json != nullptr) {
      EXPECT_EQ(r->dump(), c.json) << c.name;
    }
  }
}

// How the toml crate (0.5.11, run) writes a float: Rust's `{}` of the f64, with ".0" added
// when that has no point ("1" and 300 zeros for 1e300, "0." 299 zeros and "1" for 1e-300).
std::string long_float(std::string_view sign, std::size_t zeros_before, std::string_view digits,
                       std::size_t zeros_after) {
  // The two forms do not mix: once zeros_before is set, zeros_after is ignored. ("", 0, "25", 200)
  // gives 25, 200 zeros and ".0", which is 2.5e201; ("", 299, "1", 0) gives 1e-300.
  if (zeros_before > 0) return std::string(sign) + "0." + std::string(zeros_before, '0') + std::string(digits);
  return std::string(sign) + std::string(digits) + std::string(zeros_after, '0') + ".0";
}

TEST(Reader, TomlFloatsLongerThanTheParsersLimitRead) {
  struct Case {
    const char* name;
    std::string text;
    double value;  // of `x`
  };
  // Each text spells out the double beside it. The largest has 17 digits and 292 zeros, so 309
  // places before the point; the smallest has 323 zeros and then a 5. Underscores count for
  // nothing, in the exponent either: 1_000 with e2_0 is 1000 * 10^20 = 1e23.
  const Case cases[] = {
      {"1e300 in full", "x = " + long_float("", 0, "1", 300), 1e300},
      {"-1e300 in full", "x = " + long_float("-", 0, "1", 300), -1e300},
      {"1e-300 in full", "x = " + long_float("", 299, "1", 0), 1e-300},
      {"full precision small value", "x = " + long_float("", 119, "12345678901234567", 0), 1.2345678901234567e-120},
      {"largest double", "x = " + long_float("", 0, "17976931348623157", 292), 1.7976931348623157e308},
      {"smallest subnormal", "x = " + long_float("", 323, "5", 0), 5e-324},
      {"with exponent and underscores", "x = 1_000." + std::string(200, '0') + "e2_0", 1e23},
      {"in an array, then a comment", "x = [" + long_float("", 0, "25", 200) + ", 2.5] # done", 2.5e201},
      {"just within the limit", "x = " + long_float("", 0, "1", 125), 1e125},
  };
  for (const auto& c : cases) {
    auto v = kit::parse_toml(c.text);
    ASSERT_TRUE(v) << c.name << ": " << v.error().message;
    const kit::Value* x = v->find("x");
    ASSERT_NE(x, nullptr) << c.name;
    // In the array case the long number is the first element. The pointer reaches into v, so v has
    // to outlive it.
    if (x->is_array()) x = &x->as_array()[0];
    ASSERT_EQ(x->kind(), kit::Value::Kind::Float) << c.name;
    // Exact equality is meant: a long number must give the very double that the short literal
    // gives, with no tolerance for a last bit lost on the way.
    EXPECT_EQ(x->as_float(), c.value) << c.name;
  }
  struct Refused {
    const char* name;
    std::string text;
    const char* error;
  };
  // A 1 with 400 zeros is past the largest double, about 1.8e308, so there is no value to give and
  // the length error stands.
  const std::string big = long_float("", 0, "1", 400);
  const std::string zeros(150, '0');
  // In the last case the number takes columns 5 to 307 (301 digits and ".0"), a space follows, and
  // y is at 309. A column counted on a shortened number would be smaller.
  const Refused refused[] = {
      {"beyond a double", "x = " + big,
       "Error while parsing value: numeric value too long to identify type - cannot exceed 126 characters at line 1 "
       "column 5"},
      {"leading zeros", "x = 00." + zeros,
       "Error while parsing floating-point: leading zeroes are prohibited at line 1 column 6"},
      // The place of what follows is that of the text as written.
      {"a value after it", "x = " + long_float("", 0, "1", 300) + " y",
       "Error while parsing key-value pair: expected a comment or whitespace, saw 'y' at line 1 column 309"},
  };
  for (const auto& c : refused) {
    auto v = kit::parse_toml(c.text);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().message, c.error) << c.name;
  }
  // A settings map holding such a value reads as a whole.
  auto settings = kit::from_toml<std::map<std::string, double>>("a = 1.5\nb = " + long_float("", 0, "1", 300) + "\n");
  ASSERT_TRUE(settings) << settings.error().message;
  // at() throws for a key that is absent, so this also shows that the entry after a = 1.5 was
  // kept.
  EXPECT_EQ(settings->at("b"), 1e300);
}

}  // namespace
}  // namespace kit_test
