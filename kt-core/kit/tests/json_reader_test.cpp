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
  Mode mode = Mode::Lab;
  static constexpr auto kit_record() { return kit::record("Tagged", kit::field("mode", &Tagged::mode)); }
};

struct PerDevice {
  std::map<std::uint8_t, std::int32_t> devices;
  static constexpr auto kit_record() {
    return kit::record("PerDevice", kit::field("devices", &PerDevice::devices));
  }
};

// A record whose later members may be absent from the object form.
struct Installation {
  bool rpi = false;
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
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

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
      continue;
    }
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().message, c.error) << c.name;
    EXPECT_TRUE(v.error().path.empty()) << c.name;
    // The record reader reports the same syntax error.
    auto r = kit::from_json<Port>(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

TEST(JsonSyntax, RefusesWhatSerdeJsonRefuses) {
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
  for (const auto& c : cases) expect_json<Port>(c);
}

TEST(JsonSyntax, ErrorTextsNeverCopyTheInput) {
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
    ASSERT_FALSE(v) << text.substr(0, 20);
    EXPECT_LT(v.error().message.size(), 100u) << v.error().message.substr(0, 200);
  }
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
  for (int i = 0; i < 1000; ++i) tiny += i == 0 ? "0" : ",0";
  tiny += "]";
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
  EXPECT_FALSE(kit::from_json<Pair>(R"({"xs":[1,2,3]})", 3)) << "the record reader takes the cap too";
  EXPECT_TRUE(kit::from_json<Pair>(R"({"xs":[1,2,3]})", 5));
}

TEST(JsonValues, NumberKindsAndStrings) {
  struct Kind {
    const char* text;
    kit::Value::Kind kind;
  };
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
  EXPECT_EQ(kit::parse_json("-9223372036854775808")->as_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(kit::parse_json("18446744073709551616")->as_float(), 18446744073709551616.0);

  auto minus_zero = kit::parse_json("-0");
  EXPECT_TRUE(std::signbit(minus_zero->as_float())) << "-0 is the float -0.0";
  EXPECT_TRUE(std::signbit(kit::parse_json("-0.0")->as_float()));
  EXPECT_EQ(kit::parse_json("1e-400")->as_float(), 0.0) << "underflow reads as zero";
  EXPECT_TRUE(std::signbit(kit::parse_json("-1e-400")->as_float()));
  EXPECT_EQ(kit::parse_json("0e99999999999")->as_float(), 0.0);
  EXPECT_EQ(kit::parse_json("1e-99999999999")->as_float(), 0.0);
  EXPECT_EQ(kit::parse_json("5e-324")->as_float(), 5e-324);
  EXPECT_EQ(kit::parse_json("1.7976931348623157e308")->as_float(), 1.7976931348623157e308);

  // Correctly rounded: the halfway case between two doubles and a long digit string.
  EXPECT_EQ(kit::parse_json("9007199254740993")->as_uint(), 9007199254740993u);
  EXPECT_EQ(kit::parse_json("9007199254740993.0")->as_float(), 9007199254740992.0);
  EXPECT_EQ(kit::parse_json("0.1000000000000000055511151231257827021181583404541015625")->as_float(), 0.1);
  EXPECT_EQ(kit::parse_json("2.2250738585072011e-308")->as_float(), 2.2250738585072011e-308);

  auto s = kit::parse_json(R"("\u00e9\ud83d\ude00\n\/\"\\\b\f\r\t\u0000")");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->as_string(), "\xc3\xa9\xf0\x9f\x98\x80\n/\"\\\b\f\r\t"s + '\0');
  EXPECT_EQ(kit::parse_json("\"\xf4\x8f\xbf\xbf\"")->as_string(), "\xf4\x8f\xbf\xbf") << "U+10FFFF";

  auto o = kit::parse_json(R"( { "a" : [ 1 , { } , [ ] ] , "a" : null } )");
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->dump_ordered(), R"({"a":[1,{},[]],"a":null})") << "repeated keys are kept in order";
}

TEST(JsonValues, WrittenTextReadsBackEqual) {
  // Strings of every kind of code point (controls, quotes, non-BMP) and numbers at the
  // edges of their kinds survive the writer and the reader.
  std::mt19937 rng(3);
  const std::uint32_t points[] = {0x0, 0x1F, '"', '\\', '/', 'a', 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF, 0xE9};
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) {
      std::uint32_t cp = points[rng() % std::size(points)];
      if (rng() % 2) cp = rng() % 0x110000;
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 'x';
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
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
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
    EXPECT_EQ(back->dump(), v.dump());
  }
}

TEST(JsonRecords, MinusZeroIsAFloat) {
  auto port = kit::from_json<Port>(R"({"ip":"a","port":-0})");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message, "invalid type: floating point `-0.0`, expected u16");
  auto reading = kit::from_json<Reading>(R"({"value":-0})");
  ASSERT_TRUE(reading) << reading.error().message;
  EXPECT_EQ(kit::to_json(*reading), R"({"value":-0.0})");
  EXPECT_EQ(kit::to_json(*kit::from_json<Reading>(R"({"value":0})")), R"({"value":0.0})");
}

TEST(JsonRecords, RepeatedKeysAreRefusedOnEveryPath) {
  const std::string text = R"({"ip":"a","port":1,"ip":"b"})";
  auto direct = kit::from_json<Port>(text);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, "duplicate field `ip`");
  auto value = kit::parse_json(text);
  ASSERT_TRUE(value) << "a repeated key is not a syntax error";
  auto via_value = kit::from_value<Port>(*value);
  ASSERT_FALSE(via_value);
  EXPECT_EQ(via_value.error().message, "duplicate field `ip`");
  auto nested = kit::from_json<Servers>(R"({"http":{"ip":"a","port":1,"port":2},"ws":["b",2]})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message, "duplicate field `port`");
  EXPECT_EQ(nested.error().path, "http");
  auto twice = kit::from_json<Servers>(R"({"ws":["b",2],"http":["a",1],"ws":["c",3]})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `ws`");
}

TEST(JsonRecords, IntegerMapKeysAreNumbersInQuotes) {
  const Case cases[] = {
      {"plain", R"({"devices":{"1":1,"255":2}})", nullptr},
      {"zero", R"({"devices":{"0":1}})", nullptr},
      {"leading zero", R"({"devices":{"01":1}})", "invalid number"},
      {"space before", R"({"devices":{" 1":1}})", "invalid value: expected key to be a number in quotes"},
      {"space after", R"({"devices":{"1 ":1}})", "expected `\"`"},
      {"letters", R"({"devices":{"a":1}})", "invalid value: expected key to be a number in quotes"},
      {"empty", R"({"devices":{"":1}})", "invalid value: expected key to be a number in quotes"},
      {"plus", R"({"devices":{"+1":1}})", "invalid value: expected key to be a number in quotes"},
      {"minus alone", R"({"devices":{"-":1}})", "invalid number"},
      {"point without digits", R"({"devices":{"1.":1}})", "invalid number"},
      {"number then text", R"({"devices":{"1x":1}})", "expected `\"`"},
      {"too large", R"({"devices":{"256":1}})", "invalid value: integer `256`, expected u8"},
      {"negative", R"({"devices":{"-1":1}})", "invalid value: integer `-1`, expected u8"},
      {"minus zero", R"({"devices":{"-0":1}})", "invalid type: floating point `-0.0`, expected u8"},
      {"fraction", R"({"devices":{"1.5":1}})", "invalid type: floating point `1.5`, expected u8"},
      {"out of range", R"({"devices":{"1e400":1}})", "number out of range"},
  };
  for (const auto& c : cases) expect_json<PerDevice>(c);
  auto ok = kit::from_json<PerDevice>(R"({"devices":{"10":1,"2":-2,"10":3}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->devices.at(10), 3) << "a repeated key keeps the last value";
}

TEST(JsonRecords, EnumGivenAsAMap) {
  const Case cases[] = {
      {"name", R"({"mode":"sim"})", nullptr},
      {"map with null", R"({"mode":{"sim":null}})", nullptr},
      {"empty map", R"({"mode":{}})", "invalid value: map, expected map with a single key"},
      {"two keys", R"({"mode":{"sim":null,"lab":null}})", "invalid value: map, expected map with a single key"},
      {"unknown name in a map", R"({"mode":{"a":1}})", "unknown variant `a`, expected `lab` or `sim`"},
      {"unit variant with a value", R"({"mode":{"lab":1}})", "invalid type: integer `1`, expected unit"},
      {"unit variant with a list", R"({"mode":{"lab":[]}})", "invalid type: sequence, expected unit"},
      {"unknown name", R"({"mode":"Lab"})", "unknown variant `Lab`, expected `lab` or `sim`"},
      {"number", R"({"mode":1})", "invalid type: integer `1`, expected string or map"},
      {"list", R"({"mode":["lab"]})", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = kit::from_json<Tagged>(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message);
      if (r) {
        EXPECT_EQ(r->mode, Mode::Sim) << c.name;
      }
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

TEST(JsonRecords, FixedSizeArrayReadsElementsBeforeLength) {
  const Case cases[] = {
      {"element before length", R"({"pair":[1]})", "invalid type: integer `1`, expected a boolean"},
      {"second element", R"({"pair":[true,2,3]})", "invalid type: integer `2`, expected a boolean"},
      {"too short", R"({"pair":[true]})", "invalid length 1, expected an array of length 2"},
      {"empty", R"({"pair":[]})", "invalid length 0, expected an array of length 2"},
      {"too long", R"({"pair":[true,false,true]})", "invalid length 3, expected fewer elements in array"},
      {"not a list", R"({"pair":true})", "invalid type: boolean `true`, expected an array of length 2"},
      {"exact", R"({"pair":[true,false]})", nullptr},
  };
  for (const auto& c : cases) expect_json<Flags>(c);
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

// Expected texts: serde_json 1.0.143 with serde's derive (`#[serde(default)]` members).
TEST(JsonRecords, AnArrayThatEndsEarlyTakesTheDefaults) {
  const Case cases[] = {
      {"object without defaulted key", R"({"rpi":false,"serial_number":1})", nullptr},
      {"short array", R"([false,1])", "invalid length 3, expected struct Installation with 4 elements"},
      {"array of three", R"([false,1,"k"])", "invalid length 3, expected struct Installation with 4 elements"},
      {"empty array", R"([])", "invalid length 0, expected struct Installation with 4 elements"},
      {"full array", R"([false,1,"k",null])", nullptr},
      {"long array", R"([false,1,"k",null,5])", "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) expect_json<Installation>(c);
  const Case opts[] = {
      {"three of seven", R"([1,null,"a\"b"])", "invalid length 6, expected struct Opts with 7 elements"},
      {"optional not defaulted", "[1]", "invalid length 1, expected struct Opts with 7 elements"},
      {"all but the defaulted", R"([1,2,"c",4,[5],"f",true])", nullptr},
  };
  for (const auto& c : opts) expect_json<Opts>(c);
  auto queued = kit::from_json<QueueRecipe>(R"js(["print(1)"])js");
  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_EQ(queued->code, "print(1)");
  EXPECT_FALSE(queued->force) << "the defaulted member an array leaves out";
  auto toml = kit::from_toml<Installation>("rpi = false\nserial_number = 1\n");
  EXPECT_TRUE(toml) << "a table may leave the defaulted key out";
}

}  // namespace
}  // namespace kit_test
