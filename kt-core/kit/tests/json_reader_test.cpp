// JSON text as serde_json reads it: syntax error texts and positions, input it refuses,
// number kinds, integer map keys, enums given as maps and fixed-size arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "kit/serde.hpp"
#include "test_types.hpp"

namespace kit_test {
namespace {

using namespace std::string_literals;

struct Port {
  std::string ip;
  std::uint16_t port = 0;
  // The order of the fields matters as well as their names: a record can also be given as a JSON
  // array, and then the first element is ip and the second is port.
  static constexpr auto kit_record() {
    return kit::record("Port", kit::field("ip", &Port::ip), kit::field("port", &Port::port));
  }
};

struct Flags {
  std::array<bool, 2> pair{};
  static constexpr auto kit_record() { return kit::record("Flags", kit::field("pair", &Flags::pair)); }
};

struct Reading {
  double value = 0;
  static constexpr auto kit_record() { return kit::record("Reading", kit::field("value", &Reading::value)); }
};

struct Tagged {
  // Starts as Lab, so a test that reads "sim" and finds Mode::Sim knows that the value came from
  // the text and not from this initial value.
  Mode mode = Mode::Lab;
  static constexpr auto kit_record() { return kit::record("Tagged", kit::field("mode", &Tagged::mode)); }
};

struct PerDevice {
  // JSON object keys are strings, so a key such as "255" has to be read as a number and then fit
  // the u8 key type; "256" is refused.
  std::map<std::uint8_t, std::int32_t> devices;
  static constexpr auto kit_record() {
    return kit::record("PerDevice", kit::field("devices", &PerDevice::devices));
  }
};

// A record whose later members may be absent from the object form.
struct Installation {
  bool rpi = false;
  // Optional but without kDefault, which makes a difference in the array form: an object may leave
  // such a member out, while an array has to reach its position, if only with null.
  std::optional<std::uint32_t> serial_number;
  std::string secret;
  std::optional<std::string> unit;
  static constexpr auto kit_record() {
    return kit::record("Installation", kit::field("rpi", &Installation::rpi),
                       kit::field("serial_number", &Installation::serial_number),
                       kit::field("secret", &Installation::secret, kit::kDefault),
                       kit::field("unit", &Installation::unit));
  }
};

struct Case {
  const char* name;
  // A std::string and not a character pointer, because some cases hold NUL bytes and others are
  // built at run time. A pointer would end the text at its first NUL.
  std::string text;
  const char* error;  // nullptr: accepted
};

// Reads the case's text as T: it must read when no error is given, and fail with
// exactly that message otherwise.
template <class T>
void expect_json(const Case& c) {
  auto r = kit::from_json<T>(c.text);
  if (c.error == nullptr) {
    EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message);
  } else {
    // ASSERT returns from this helper only, so the caller's loop goes on to the next case. It also
    // keeps the next line from asking a successful result for its error.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

// A record read from the case's value and from its text: it must read when no error is
// given, and fail with exactly those messages otherwise (from text serde_json's reader
// names where it met the error).
struct RecordCase {
  const char* name;
  std::string text;
  const char* error;       // from the value; nullptr: accepted
  const char* text_error;  // from the text
};

template <class T>
void expect_read(const RecordCase& c) {
  // The same text takes two routes: through a Value tree and then into T, and straight from text
  // into T. The tree holds no positions, so the two routes word their errors differently. The text
  // has to be valid JSON, or the case stops at the assertion below.
  auto value = kit::parse_json(c.text);
  ASSERT_TRUE(value) << c.name;
  auto from_value = kit::from_value<T>(*value);
  auto from_text = kit::from_json<T>(c.text);
  if (c.error == nullptr) {
    EXPECT_TRUE(from_value) << c.name << ": " << (from_value ? "" : from_value.error().message);
    EXPECT_TRUE(from_text) << c.name << ": " << (from_text ? "" : from_text.error().message);
  } else {
    ASSERT_FALSE(from_value) << c.name;
    EXPECT_EQ(from_value.error().message, c.error) << c.name;
    ASSERT_FALSE(from_text) << c.name;
    // Compared with its own expected text and not with the value's error plus a position, because
    // the two can differ in substance. For an array that is too long, one route reports the length
    // and the other trailing characters.
    EXPECT_EQ(from_text.error().message, c.text_error) << c.name;
  }
}

// Gives balanced brackets: a depth of 2 yields "[[]]". With 128 of them, the bracket that breaks
// the limit is at column 128.
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

TEST(JsonSyntax, ErrorTextsAndPositions) {
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"only whitespace", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"open object", "{", "EOF while parsing an object at line 1 column 1"},
      {"open string", "[\"", "EOF while parsing a string at line 1 column 2"},
      {"open list", "[", "EOF while parsing a list at line 1 column 1"},
      {"key without colon", R"({"ip"})", "expected `:` at line 1 column 6"},
      {"key at end", R"({"ip")", "EOF while parsing an object at line 1 column 5"},
      {"object without comma", R"({"id":0{})", "expected `,` or `}` at line 1 column 8"},
      {"list without comma", R"({"id":[1 })", "expected `,` or `]` at line 1 column 10"},
      {"comma first in object", "{,}", "key must be a string at line 1 column 2"},
      {"number as key", "{1:2}", "key must be a string at line 1 column 2"},
      {"close without open", "}", "expected value at line 1 column 1"},
      {"comma first in list", "[,1]", "expected value at line 1 column 2"},
      {"trailing comma in list", "[1,]", "trailing comma at line 1 column 4"},
      {"trailing comma in object", R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"comma at end of list", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"comma at end of object", R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"value at end", R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"trailing characters", "{}//", "trailing characters at line 1 column 3"},
      {"second value", "1 2", "trailing characters at line 1 column 3"},
      {"bad ident", R"(f"id":0)", "expected ident at line 1 column 2"},
      {"short ident", "nul", "EOF while parsing a value at line 1 column 3"},
      {"wrong ident", "[tru]", "expected ident at line 1 column 5"},
      {"exponent without digits", R"({"id":1e})", "invalid number at line 1 column 9"},
      {"exponent sign at end", "1e+", "EOF while parsing a value at line 1 column 3"},
      {"out of range", R"({"id":1e400})", "number out of range at line 1 column 11"},
      {"out of range negative", "-1.8e308e", "number out of range at line 1 column 8"},
      {"exponent beyond 32 bits", "1e99999999999", "number out of range at line 1 column 12"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"minus alone", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus letter", "[-a]", "invalid number at line 1 column 3"},
      {"point without digits", "[1.]", "invalid number at line 1 column 4"},
      {"point at end", "1.", "EOF while parsing a value at line 1 column 2"},
      {"plus sign", "+1", "expected value at line 1 column 1"},
      {"invalid escape", R"({"ip":"\a"})", "invalid escape at line 1 column 9"},
      {"bad hex escape", R"(["\u12x4"])", "invalid escape at line 1 column 8"},
      {"short hex escape", R"(["\u12)", "EOF while parsing a string at line 1 column 6"},
      {"control character", "[\"a\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"raw newline in string", "[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"lone leading surrogate", R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {"leading surrogate then other escape", R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {"leading surrogate then letter escape", R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"lone trailing surrogate", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"not UTF-8", "[\"\xff\"]", "invalid unicode code point at line 1 column 4"},
      {"overlong UTF-8", "[\"\xc0\xaf\"]", "invalid unicode code point at line 1 column 5"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"truncated UTF-8", "\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},
      {"control before bad UTF-8 end", "\"\xff\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"127 nested arrays", nested(127), nullptr},
      {"128 nested arrays", nested(128), "recursion limit exceeded at line 1 column 128"},
      {"128 nested objects", [] {
         // Each level adds the five bytes {"a": so the 128th brace is byte 127 * 5 + 1 = 636. The
         // error comes at that opening brace, so the text needs no inner value and no closing
         // braces.
         std::string t;
         for (int i = 0; i < 128; ++i) t += "{\"a\":";
         return t;
       }(),
       "recursion limit exceeded at line 1 column 636"},
      {"error on a later line", "{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"eof after a newline", "[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"columns count bytes", "\"\xc3\xa9\" x", "trailing characters at line 1 column 6"},
      {"carriage return does not start a line", "[1,\r2 3]", "expected `,` or `]` at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto v = kit::parse_json(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(v) << c.name << ": " << (v ? "" : v.error().message);
      // The accepted text is a nest of arrays, which is valid JSON but no Port, so the record
      // check below does not apply to it.
      continue;
    }
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().message, c.error) << c.name;
    // A syntax error belongs to no field, so it carries a position in its message but no path.
    EXPECT_TRUE(v.error().path.empty()) << c.name;
    // The record reader reports the same syntax error.
    auto r = kit::from_json<Port>(c.text);
    // The syntax error has to win over a type mismatch. In "[1,]" the first element already has
    // the wrong type for ip, yet the expected message is the trailing comma at column 4.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

TEST(JsonSyntax, RefusesWhatSerdeJsonRefuses) {
  // The plain object is 19 bytes long, so a NUL after it is reported at column 20: the reader goes
  // by the length of the text and does not stop at a NUL. In the hex case the 0 is a complete
  // number, and the x at column 10 is then refused as neither a comma nor a closing brace.
  const Case cases[] = {
      {"NUL then more bytes", R"({"port":1,"ip":"a"})"s + '\0' + R"({"port":2})",
       "trailing characters at line 1 column 20"},
      {"NUL at the end", R"({"port":1,"ip":"a"})"s + '\0', "trailing characters at line 1 column 20"},
      {"byte-order mark", "\xef\xbb\xbf{\"port\":1,\"ip\":\"a\"}", "expected value at line 1 column 1"},
      {"trailing whitespace only", "{\"port\":1,\"ip\":\"a\"} \r\n\t", nullptr},
      {"leading whitespace", "\n\t {\"port\":1,\"ip\":\"a\"}", nullptr},
      {"form feed is not whitespace", "\f{\"port\":1,\"ip\":\"a\"}", "expected value at line 1 column 1"},
      {"single quotes", "{'port':1}", "key must be a string at line 1 column 2"},
      {"comment", "{\"port\":1 /* x */}", "expected `,` or `}` at line 1 column 11"},
      {"NaN", "{\"port\":NaN}", "expected value at line 1 column 9"},
      {"hex number", "{\"port\":0x10}", "expected `,` or `}` at line 1 column 10"},
  };
  // Port is read directly here, so the two accepted cases also show that whitespace around a
  // document does not disturb the record reader.
  for (const auto& c : cases) expect_json<Port>(c);
}

TEST(JsonSyntax, ErrorTextsNeverCopyTheInput) {
  // Runs of 100000 bytes make a copied input obvious: one that found its way into a message would
  // go far past the 100-byte limit checked below.
  const std::string digits(100000, '7');
  const std::string letters(100000, 'x');
  const std::string cases[] = {
      digits,                             // a float far out of range
      "[" + digits + "x]",                // a number followed by garbage
      "\"" + letters,                     // an unterminated string
      "[\"" + letters + "\\q\"]",         // a bad escape after a long run
      letters,                            // an unknown word
      "{\"" + letters + "\" 1}",          // a long key without its colon
      "-" + digits + "." + digits + "e",  // a long number without exponent digits
  };
  for (const auto& text : cases) {
    auto v = kit::parse_json(text);
    // Prints just the first 20 bytes, so that a failure does not flood the log with the whole
    // text.
    ASSERT_FALSE(v) << text.substr(0, 20);
    EXPECT_LT(v.error().message.size(), 100u) << v.error().message.substr(0, 200);
  }
  // Too large for any integer kind, the number is read as a float and overflows there. The column
  // is that of its last digit.
  EXPECT_EQ(kit::parse_json(digits).error().message, "number out of range at line 1 column 100000");
}

TEST(JsonSyntax, ValueCapRefusesDocumentsOfTooManyValues) {
  struct CapCase {
    const char* name;
    std::string text;
    std::size_t cap;
    const char* error;  // nullptr: reads
  };
  std::string tiny = "[";
  // The elements take two bytes apiece, comma included, so element k is at column 2k. With a cap
  // of 500 the array itself counts as one value, 499 elements fit, and the 500th goes over at
  // column 1000.
  for (int i = 0; i < 1000; ++i) tiny += i == 0 ? "0" : ",0";
  tiny += "]";
  // Containers count as values too. "[1,2,3]" is four: the array and its three numbers.
  // {"a":1,"b":[2]} is also four: the object, 1, the array and 2. The error is placed at the first
  // value over the cap, so in the nested case it points at the 3 in column 15.
  const CapCase cases[] = {
      {"at the cap", "[1,2,3]", 4, nullptr},
      {"one over", "[1,2,3,4]", 4, "more than 4 values at line 1 column 8"},
      {"object members count, keys do not", R"({"a":1,"b":[2]})", 4, nullptr},
      {"nested over", R"({"a":1,"b":[2,3]})", 4, "more than 4 values at line 1 column 15"},
      {"a line further on", "[\n0,\n0]", 2, "more than 2 values at line 3 column 1"},
      {"tiny elements", tiny, 500, "more than 500 values at line 1 column 1000"},
      {"tiny elements under a larger cap", tiny, kit::kMaxInputValues, nullptr},
      {"a syntax error before the cap is that error", "[1,,2]", 2, "expected value at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = kit::parse_json(c.text, c.cap);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      // Compares whole trees, so a cap that dropped values without an error would be noticed.
      EXPECT_EQ(*r, *kit::parse_json(c.text)) << c.name << ": the same tree as without a cap";
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
  struct Pair {
    std::vector<int> xs;
    static constexpr auto kit_record() { return kit::record("Pair", kit::field("xs", &Pair::xs)); }
  };
  // The text holds five values: the object, the array and three numbers. A cap of 3 is therefore
  // too small, and the cap of 5 below fits exactly.
  EXPECT_FALSE(kit::from_json<Pair>(R"({"xs":[1,2,3]})", 3)) << "the record reader takes the cap too";
  EXPECT_TRUE(kit::from_json<Pair>(R"({"xs":[1,2,3]})", 5));
}

TEST(JsonValues, NumberKindsAndStrings) {
  struct Kind {
    const char* text;
    kit::Value::Kind kind;
  };
  // The kind follows from the text and not just from the number. Whole numbers without a sign are
  // UInt up to 2^64 - 1, negative ones Int down to -2^63, and those beyond either limit become
  // Float. A point or an exponent makes a Float even of a whole number such as 1e2. "-0" is a
  // Float because no integer can keep its sign.
  const Kind kinds[] = {
      {"0", kit::Value::Kind::UInt},
      {"18446744073709551615", kit::Value::Kind::UInt},
      {"18446744073709551616", kit::Value::Kind::Float},
      {"-1", kit::Value::Kind::Int},
      {"-9223372036854775808", kit::Value::Kind::Int},
      {"-9223372036854775809", kit::Value::Kind::Float},
      {"-0", kit::Value::Kind::Float},
      {"1.0", kit::Value::Kind::Float},
      {"1e2", kit::Value::Kind::Float},
      {"1E+2", kit::Value::Kind::Float},
  };
  for (const auto& k : kinds) {
    auto v = kit::parse_json(k.text);
    ASSERT_TRUE(v) << k.text << ": " << v.error().message;
    EXPECT_EQ(v->kind(), k.kind) << k.text;
  }
  // The magnitude 2^63 does not fit a positive int64, so reading the digits as an int64 and
  // negating afterwards would fail on this number.
  EXPECT_EQ(kit::parse_json("-9223372036854775808")->as_int(), std::numeric_limits<std::int64_t>::min());
  // 2^64 is a power of two, which a double holds exactly, so plain equality is right here.
  EXPECT_EQ(kit::parse_json("18446744073709551616")->as_float(), 18446744073709551616.0);

  auto minus_zero = kit::parse_json("-0");
  // The sign bit is tested because -0.0 == 0.0 holds, and an equality check could not tell the two
  // apart.
  EXPECT_TRUE(std::signbit(minus_zero->as_float())) << "-0 is the float -0.0";
  EXPECT_TRUE(std::signbit(kit::parse_json("-0.0")->as_float()));
  EXPECT_EQ(kit::parse_json("1e-400")->as_float(), 0.0) << "underflow reads as zero";
  EXPECT_TRUE(std::signbit(kit::parse_json("-1e-400")->as_float()));
  // A zero stays zero whatever its exponent, even one too large for 32 bits. With a nonzero digit
  // the same exponent is refused as out of range.
  EXPECT_EQ(kit::parse_json("0e99999999999")->as_float(), 0.0);
  EXPECT_EQ(kit::parse_json("1e-99999999999")->as_float(), 0.0);
  // The smallest positive double, and on the next line the largest finite one.
  EXPECT_EQ(kit::parse_json("5e-324")->as_float(), 5e-324);
  EXPECT_EQ(kit::parse_json("1.7976931348623157e308")->as_float(), 1.7976931348623157e308);

  // Correctly rounded: the halfway case between two doubles and a long digit string.
  EXPECT_EQ(kit::parse_json("9007199254740993")->as_uint(), 9007199254740993u);
  // This is 2^53 + 1, halfway between the doubles 2^53 and 2^53 + 2. The tie goes to the even one,
  // 2^53. Without the point the same digits stay an exact integer, as the line above shows.
  EXPECT_EQ(kit::parse_json("9007199254740993.0")->as_float(), 9007199254740992.0);
  // The digits are the exact decimal expansion of the double 0.1, so nothing may be lost by
  // cutting the string short.
  EXPECT_EQ(kit::parse_json("0.1000000000000000055511151231257827021181583404541015625")->as_float(), 0.1);
  // Just below the smallest normal double, where a rounding step has to deal with subnormal
  // results.
  EXPECT_EQ(kit::parse_json("2.2250738585072011e-308")->as_float(), 2.2250738585072011e-308);

  auto s = kit::parse_json(R"("\u00e9\ud83d\ude00\n\/\"\\\b\f\r\t\u0000")");
  ASSERT_TRUE(s) << s.error().message;
  // The escaped NUL has to survive as a real byte. Comparing std::string values takes the length
  // into account, so a string cut off at the NUL would not match.
  EXPECT_EQ(s->as_string(), "\xc3\xa9\xf0\x9f\x98\x80\n/\"\\\b\f\r\t"s + '\0');
  EXPECT_EQ(kit::parse_json("\"\xf4\x8f\xbf\xbf\"")->as_string(), "\xf4\x8f\xbf\xbf") << "U+10FFFF";

  auto o = kit::parse_json(R"( { "a" : [ 1 , { } , [ ] ] , "a" : null } )");
  ASSERT_TRUE(o) << o.error().message;
  // The tree has to keep both entries, since from_value can report a duplicate field only if the
  // parser has not merged them.
  EXPECT_EQ(o->dump_ordered(), R"({"a":[1,{},[]],"a":null})") << "repeated keys are kept in order";
}

TEST(JsonValues, WrittenTextReadsBackEqual) {
  // Strings of every kind of code point (controls, quotes, non-BMP) and numbers at the
  // edges of their kinds survive the writer and the reader.
  std::mt19937 rng(3);
  // Many of these are the last and first code points of a UTF-8 length: 0x7F and 0x80, 0x7FF and
  // 0x800, 0xFFFF and 0x10000. The rest are characters that JSON escapes or may escape, and a few
  // ordinary ones.
  const std::uint32_t points[] = {0x0, 0x1F, '"', '\\', '/', 'a', 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF, 0xE9};
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    // Gives strings of 0 to 11 code points, so the empty string, also as a key, is among them.
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) {
      std::uint32_t cp = points[rng() % std::size(points)];
      if (rng() % 2) cp = rng() % 0x110000;
      // Surrogates have no valid UTF-8 form and the reader refuses them, so they are replaced to
      // keep the input valid.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 'x';
      // Encodes the code point by hand, so that the input does not depend on the library under
      // test. For U+00E9 the two-byte branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
      if (cp < 0x80) {
        s += static_cast<char>(cp);
      } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        // For U+10FFFF the four bytes come out as F4 8F BF BF, the highest sequence that is valid.
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
    // The same string is used as key and as value, so both places where strings are written and
    // read are covered. Dividing by 7 mostly gives a fraction without a finite binary form, which
    // needs many digits to read back equal.
    const kit::Value v(kit::Object{{s, kit::Value(kit::Array{kit::Value(s), kit::Value(static_cast<double>(rng()) / 7.0)})}});
    auto back = kit::parse_json(v.dump());
    ASSERT_TRUE(back) << v.dump() << ": " << back.error().message;
    EXPECT_EQ(*back, v) << v.dump();
  }
  for (const kit::Value& v : {kit::Value(std::numeric_limits<std::uint64_t>::max()),
                              kit::Value(std::numeric_limits<std::int64_t>::min()), kit::Value(5e-324),
                              kit::Value(-1.7976931348623157e308), kit::Value(-0.0), kit::Value(0.1)}) {
    auto back = kit::parse_json(v.dump());
    ASSERT_TRUE(back) << v.dump();
    EXPECT_EQ(*back, v) << v.dump();
    // Comparing the text as well tells -0.0 from 0.0, which compare equal as doubles.
    EXPECT_EQ(back->dump(), v.dump());
  }
}

TEST(JsonRecords, MinusZeroIsAFloat) {
  auto port = kit::from_json<Port>(R"({"ip":"a","port":-0})");
  ASSERT_FALSE(port);
  // The port is refused for its type and not its range, because "-0" is already a float when the
  // u16 is asked for. Column 19 is the last byte of the number.
  EXPECT_EQ(port.error().message, "invalid type: floating point `-0.0`, expected u16 at line 1 column 19");
  auto reading = kit::from_json<Reading>(R"({"value":-0})");
  ASSERT_TRUE(reading) << reading.error().message;
  EXPECT_EQ(kit::to_json(*reading), R"({"value":-0.0})");
  // An integer in the text is accepted for a double member, and it is written back with a point.
  EXPECT_EQ(kit::to_json(*kit::from_json<Reading>(R"({"value":0})")), R"({"value":0.0})");
}

TEST(JsonRecords, RepeatedKeysAreRefusedOnEveryPath) {
  const std::string text = R"({"ip":"a","port":1,"ip":"b"})";
  auto direct = kit::from_json<Port>(text);
  ASSERT_FALSE(direct);
  // Column 23 is the closing quote of the second "ip", so the duplicate is found as soon as the
  // key is read, before its value.
  EXPECT_EQ(direct.error().message, "duplicate field `ip` at line 1 column 23");
  auto value = kit::parse_json(text);
  ASSERT_TRUE(value) << "a repeated key is not a syntax error";
  auto via_value = kit::from_value<Port>(*value);
  ASSERT_FALSE(via_value);
  EXPECT_EQ(via_value.error().message, "duplicate field `ip`");
  auto nested = kit::from_json<Servers>(R"({"http":{"ip":"a","port":1,"port":2},"ws":["b",2]})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message, "duplicate field `port` at line 1 column 33");
  // The path names the member that holds the repeated key, and the message names the key itself.
  EXPECT_EQ(nested.error().path, "http");
  // The inner records are given as arrays here, which shows that the check on the outer keys does
  // not depend on how the values are written.
  auto twice = kit::from_json<Servers>(R"({"ws":["b",2],"http":["a",1],"ws":["c",3]})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `ws` at line 1 column 33");
}

// The places read from text follow serde_json 1.0.143's reader of a number key, which
// reads the number inside the quotes (1.0.87 parsed the key as a whole).
TEST(JsonRecords, IntegerMapKeysAreNumbersInQuotes) {
  // Where no number can start, the column is 13, the opening quote of the key. Once a number has
  // been read, range and type errors point at its last byte: in "256" that is column 16. Anything
  // between the number and the closing quote is an error at that byte, so "1 " fails at column 15.
  const RecordCase cases[] = {
      {"plain", R"({"devices":{"1":1,"255":2}})", nullptr, nullptr},
      {"zero", R"({"devices":{"0":1}})", nullptr, nullptr},
      {"leading zero", R"({"devices":{"01":1}})", "invalid number",
       "invalid number at line 1 column 15"},
      {"space before", R"({"devices":{" 1":1}})", "invalid value: expected key to be a number in quotes",
       "invalid value: expected key to be a number in quotes at line 1 column 13"},
      {"space after", R"({"devices":{"1 ":1}})", "expected `\"`",
       "expected `\"` at line 1 column 15"},
      {"letters", R"({"devices":{"a":1}})", "invalid value: expected key to be a number in quotes",
       "invalid value: expected key to be a number in quotes at line 1 column 13"},
      {"empty", R"({"devices":{"":1}})", "invalid value: expected key to be a number in quotes",
       "invalid value: expected key to be a number in quotes at line 1 column 13"},
      {"plus", R"({"devices":{"+1":1}})", "invalid value: expected key to be a number in quotes",
       "invalid value: expected key to be a number in quotes at line 1 column 13"},
      {"minus alone", R"({"devices":{"-":1}})", "invalid number",
       "invalid number at line 1 column 15"},
      {"point without digits", R"({"devices":{"1.":1}})", "invalid number",
       "invalid number at line 1 column 16"},
      {"number then text", R"({"devices":{"1x":1}})", "expected `\"`",
       "expected `\"` at line 1 column 15"},
      {"too large", R"({"devices":{"256":1}})", "invalid value: integer `256`, expected u8",
       "invalid value: integer `256`, expected u8 at line 1 column 16"},
      {"negative", R"({"devices":{"-1":1}})", "invalid value: integer `-1`, expected u8",
       "invalid value: integer `-1`, expected u8 at line 1 column 15"},
      {"minus zero", R"({"devices":{"-0":1}})", "invalid type: floating point `-0.0`, expected u8",
       "invalid type: floating point `-0.0`, expected u8 at line 1 column 15"},
      {"fraction", R"({"devices":{"1.5":1}})", "invalid type: floating point `1.5`, expected u8",
       "invalid type: floating point `1.5`, expected u8 at line 1 column 16"},
      {"out of range", R"({"devices":{"1e400":1}})", "number out of range",
       "number out of range at line 1 column 18"},
  };
  for (const auto& c : cases) expect_read<PerDevice>(c);
  // Maps differ from records here: a repeated field name is an error, while a repeated map key is
  // accepted.
  auto ok = kit::from_json<PerDevice>(R"({"devices":{"10":1,"2":-2,"10":3}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->devices.at(10), 3) << "a repeated key keeps the last value";
}

// Read from text, serde_json takes a map's first key as the name and then wants the
// map's end; a value that is neither a name nor a map is where it finds no value.
// Texts from serde_json 1.0.87's from_value and from_str.
TEST(JsonRecords, EnumGivenAsAMap) {
  // With two keys, from_value sees the size of the map and refuses it as a whole. The text reader
  // has already taken "sim" and its null when it misses the closing brace, so it stops at column
  // 19, the end of that null. A wrong scalar is reported after it was read, column 16 for the 1,
  // but a list before its bracket, column 15.
  const RecordCase cases[] = {
      {"name", R"({"mode":"sim"})", nullptr, nullptr},
      {"map with null", R"({"mode":{"sim":null}})", nullptr, nullptr},
      {"empty map", R"({"mode":{}})", "invalid value: map, expected map with a single key",
       "expected value at line 1 column 10"},
      {"two keys", R"({"mode":{"sim":null,"lab":null}})", "invalid value: map, expected map with a single key",
       "expected value at line 1 column 19"},
      {"unknown name in a map", R"({"mode":{"a":1}})", "unknown variant `a`, expected `lab` or `sim`",
       "unknown variant `a`, expected `lab` or `sim` at line 1 column 12"},
      {"unit variant with a value", R"({"mode":{"lab":1}})", "invalid type: integer `1`, expected unit",
       "invalid type: integer `1`, expected unit at line 1 column 16"},
      {"unit variant with a list", R"({"mode":{"lab":[]}})", "invalid type: sequence, expected unit",
       "invalid type: sequence, expected unit at line 1 column 15"},
      {"unknown name", R"({"mode":"Lab"})", "unknown variant `Lab`, expected `lab` or `sim`",
       "unknown variant `Lab`, expected `lab` or `sim` at line 1 column 13"},
      {"number", R"({"mode":1})", "invalid type: integer `1`, expected string or map",
       "expected value at line 1 column 9"},
      {"list", R"({"mode":["lab"]})", "invalid type: sequence, expected string or map",
       "expected value at line 1 column 9"},
  };
  for (const auto& c : cases) {
    expect_read<Tagged>(c);
    if (c.error == nullptr) {
      // Both accepted cases name sim, which is not the member's initial value.
      EXPECT_EQ(kit::from_json<Tagged>(c.text)->mode, Mode::Sim) << c.name;
    }
  }
}

TEST(JsonRecords, FixedSizeArrayReadsElementsBeforeLength) {
  // [1] is wrong in both type and length, and the type is what gets reported, because elements are
  // read before the count is known to be short. With three elements, the value route knows the
  // full length, while the text route has filled both places and finds more at column 21 where the
  // list should end.
  const RecordCase cases[] = {
      {"element before length", R"({"pair":[1]})", "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean at line 1 column 10"},
      {"second element", R"({"pair":[true,2,3]})", "invalid type: integer `2`, expected a boolean",
       "invalid type: integer `2`, expected a boolean at line 1 column 15"},
      {"too short", R"({"pair":[true]})", "invalid length 1, expected an array of length 2",
       "invalid length 1, expected an array of length 2 at line 1 column 14"},
      {"empty", R"({"pair":[]})", "invalid length 0, expected an array of length 2",
       "invalid length 0, expected an array of length 2 at line 1 column 10"},
      {"too long", R"({"pair":[true,false,true]})", "invalid length 3, expected fewer elements in array",
       "trailing characters at line 1 column 21"},
      {"not a list", R"({"pair":true})", "invalid type: boolean `true`, expected an array of length 2",
       "invalid type: boolean `true`, expected an array of length 2 at line 1 column 12"},
      {"exact", R"({"pair":[true,false]})", nullptr, nullptr},
  };
  for (const auto& c : cases) expect_read<Flags>(c);
}

// Seven members, the fourth to sixth defaulted: an array that ends early fills those
// and fails at the first other member it lacks.
struct Opts {
  std::int32_t a = 0;
  std::optional<std::int32_t> b;
  std::string c;
  std::int32_t d = 0;
  std::vector<std::int32_t> e;
  std::string f;
  bool g = false;
  // Only d, e and f carry kDefault. Although b is optional, an array has to give it, and g is
  // required, so a short array can skip the middle members but not the last.
  static constexpr auto kit_record() {
    return kit::record("Opts", kit::field("a", &Opts::a), kit::field("b", &Opts::b), kit::field("c", &Opts::c),
                       kit::field("d", &Opts::d, kit::kDefault), kit::field("e", &Opts::e, kit::kDefault),
                       kit::field("f", &Opts::f, kit::kDefault), kit::field("g", &Opts::g));
  }
};

// A request whose second member has a default, read from a one-element array.
struct QueueRecipe {
  std::string code;
  bool force = false;
  static constexpr auto kit_record() {
    return kit::record("QueueRecipe", kit::field("code", &QueueRecipe::code),
                       kit::field("force", &QueueRecipe::force, kit::kDefault));
  }
};

// Expected texts: serde_json 1.0.143 with serde's derive (`#[serde(default)]` members);
// the texts read from text also run on serde_json 1.0.87 with serde_derive 1.0.152.
TEST(JsonRecords, AnArrayThatEndsEarlyTakesTheDefaults) {
  // The length in the message is the index of the first missing member without a default, not the
  // number of elements given. For [false,1], secret at index 2 takes its default and unit at index
  // 3 does not, so the message says 3, the same as for an array of three.
  const RecordCase cases[] = {
      {"object without defaulted key", R"({"rpi":false,"serial_number":1})", nullptr, nullptr},
      {"short array", R"([false,1])", "invalid length 3, expected struct Installation with 4 elements",
       "invalid length 3, expected struct Installation with 4 elements at line 1 column 9"},
      {"array of three", R"([false,1,"k"])", "invalid length 3, expected struct Installation with 4 elements",
       "invalid length 3, expected struct Installation with 4 elements at line 1 column 13"},
      {"empty array", R"([])", "invalid length 0, expected struct Installation with 4 elements",
       "invalid length 0, expected struct Installation with 4 elements at line 1 column 2"},
      {"full array", R"([false,1,"k",null])", nullptr, nullptr},
      {"long array", R"([false,1,"k",null,5])", "invalid length 5, expected fewer elements in array",
       "trailing characters at line 1 column 19"},
  };
  for (const auto& c : cases) expect_read<Installation>(c);
  // With three elements given, d, e and f are filled in and g at index 6 is missing, hence length
  // 6. With "[1]" reading already stops at b, hence length 1.
  const RecordCase opts[] = {
      {"three of seven", R"([1,null,"a\"b"])", "invalid length 6, expected struct Opts with 7 elements",
       "invalid length 6, expected struct Opts with 7 elements at line 1 column 15"},
      {"optional not defaulted", "[1]", "invalid length 1, expected struct Opts with 7 elements",
       "invalid length 1, expected struct Opts with 7 elements at line 1 column 3"},
      {"all but the defaulted", R"([1,2,"c",4,[5],"f",true])", nullptr, nullptr},
  };
  for (const auto& c : opts) expect_read<Opts>(c);
  // The js delimiter is needed because the text contains )" itself, which would end a plain raw
  // string too early.
  auto queued = kit::from_json<QueueRecipe>(R"js(["print(1)"])js");
  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_EQ(queued->code, "print(1)");
  EXPECT_FALSE(queued->force) << "the defaulted member an array leaves out";
  // TOML has no null, so leaving out the key is how an empty unit is given. The missing secret is
  // covered by its default.
  auto toml = kit::from_toml<Installation>("rpi = false\nserial_number = 1\n");
  EXPECT_TRUE(toml) << "a table may leave the defaulted key out";
}

}  // namespace
}  // namespace kit_test
