// The generic value's normal form: one member per key (the last, in its own place)
// and no NaN or infinity, at every level.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "kit/serde.hpp"
#include "test_types.hpp"

namespace kit_test {
namespace {

// Puts a raw value behind a record field, so that one text can repeat a key at either level: the
// record's own or inside the value.
struct Holder {
  kit::Value v;
  static constexpr auto kit_record() { return kit::record("Holder", kit::field("v", &Holder::v)); }
};

// Field names out of byte order, a skipped optional, nested records, a raw value and a
// map with integer keys (written by way of its generic value).
struct Unsorted {
  std::optional<double> zeta;
  std::string Beta;
  Servers servers;
  std::vector<std::optional<float>> alpha;
  kit::Value raw;
  // The map runs in number order, 1, 2, 10, while the same keys as text sort as 1, 10, 2. A writer
  // that just followed the map could differ from one that sorts names.
  std::map<int, std::string> by_number;
  std::optional<std::uint8_t> skipped;
  static constexpr auto kit_record() {
    return kit::record("Unsorted", kit::field("zeta", &Unsorted::zeta), kit::field("Beta", &Unsorted::Beta),
                       kit::field("servers", &Unsorted::servers), kit::field("alpha", &Unsorted::alpha),
                       kit::field("raw", &Unsorted::raw), kit::field("by_number", &Unsorted::by_number),
                       kit::field("skipped", &Unsorted::skipped, kit::kSkipNone));
  }
};

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. Text that does not parse marks the test as failed and gives a default value.
kit::Value parsed(std::string_view text) {
  auto v = kit::parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : kit::Value();
}

TEST(Value, NormalizeKeepsTheLastMemberOfEachKeyInItsPlace) {
  struct Case {
    const char* json;
    const char* normal;  // dump_ordered() after normalize()
  };
  // A key stands where its last member stood, not its first. In the fourth case the last a is the
  // fourth member and the last b the sixth, so a:4, c:5, b:6 remain. The empty string is a key
  // like any other, and the last case repeats keys inside arrays and nested objects.
  const Case cases[] = {
      {R"({})", R"({})"},
      {R"({"a":1,"b":2})", R"({"a":1,"b":2})"},
      {R"({"a":1,"b":2,"a":3})", R"({"b":2,"a":3})"},
      {R"({"b":1,"a":2,"b":3,"a":4,"c":5,"b":6})", R"({"a":4,"c":5,"b":6})"},
      {R"({"":1,"":2})", R"({"":2})"},
      {R"([{"x":1,"x":{"y":1,"y":2}},{"x":[{"z":1,"z":2}]}])", R"([{"x":{"y":2}},{"x":[{"z":2}]}])"},
  };
  for (const auto& c : cases) {
    kit::Value v = kit::parse_json(c.json).value();
    // Has to run before normalize() below: v still holds its duplicates here, so this shows that
    // dump_normalized() drops them in its own output.
    EXPECT_EQ(v.dump_normalized(), c.normal) << "without normalising: " << c.json;
    const auto text = kit::from_json<kit::JsonText>(c.json);
    ASSERT_TRUE(text) << c.json;
    EXPECT_EQ(text->text(), c.normal) << "held as text: " << c.json;
    EXPECT_EQ(kit::to_value(*text).dump_ordered(), c.normal) << "written back: " << c.json;
    v.normalize();
    EXPECT_EQ(v.dump_ordered(), c.normal) << c.json;
    // Compares the values as well as their text, with v now normalised and the other side built
    // from the held text.
    EXPECT_EQ(kit::to_value(*text), v) << "the same value: " << c.json;
  }
}

TEST(Value, NormalizeTurnsNonFiniteNumbersIntoNull) {
  const double inf = std::numeric_limits<double>::infinity();
  // Mixes double and 32-bit infinities, NaN and one finite number at three depths; 1.5 must come
  // through unchanged while the others become null.
  kit::Value v(kit::Object{{"a", inf},
                           {"b", kit::Array{-inf, std::nan(""), 1.5, kit::Value::f32(-std::numeric_limits<float>::infinity())}},
                           {"c", kit::Object{{"d", std::nan("")}}}});
  // Taken while v still holds the infinities, so the nulls here come from JsonText::of() and not
  // from normalize().
  EXPECT_EQ(kit::JsonText::of(v).text(), R"({"a":null,"b":[null,null,1.5,null],"c":{"d":null}})");
  v.normalize();
  EXPECT_EQ(v.dump_ordered(), R"({"a":null,"b":[null,null,1.5,null],"c":{"d":null}})");
  EXPECT_EQ(v.debug(), R"(Object {"a": Null, "b": Array [Null, Null, Number(1.5), Null], "c": Object {"d": Null}})");
}

TEST(Value, ReadingAValueFieldKeepsRecordDuplicatesRefused) {
  // The value held by a record is normalised; the record's own keys stay strict.
  struct Case {
    const char* json;
    const char* error;
  };
  // The column is that of the closing quote of the second key: in {"v":1,"v":2} that key opens at
  // column 8 and closes at 10.
  const Case cases[] = {
      {R"({"v":{"k":1,"k":2}})", nullptr},
      {R"({"v":1,"v":2})", "duplicate field `v` at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto r = kit::from_json<Holder>(c.json);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message;
      EXPECT_EQ(r->v.dump(), R"({"k":2})") << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message, c.error) << c.json;
    }
  }
}

// dump_to() writes the text of the generic value without building it: the same bytes
// as to_value(x).dump(), appended to what the buffer holds.
TEST(DirectDump, WritesTheGenericValuesTextForEveryKindOfMember) {
  constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Integers sit at the ends of their ranges, where a wrong sign or a narrower type would show.
  // The map keys cover upper case, lower case and a two-byte character, which sort by byte as B,
  // a, b, é.
  Numbers numbers;
  numbers.u8 = 255;
  numbers.i8 = -128;
  numbers.u64 = std::numeric_limits<std::uint64_t>::max();
  numbers.i64 = std::numeric_limits<std::int64_t>::min();
  numbers.f32 = 0.1f;
  numbers.f64 = 1e-7;
  numbers.flag = true;
  numbers.mode = Mode::Sim;
  numbers.list = {1, 2, 3};
  numbers.map = {{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}};
  numbers.pair = {true, std::nullopt};
  Numbers odd_floats;
  odd_floats.f32 = kNanF;
  odd_floats.f64 = -kInf;
  Numbers more_floats;
  more_floats.f32 = -0.0f;
  more_floats.f64 = 1.5e16;

  Unsorted unsorted;
  unsorted.zeta = 12.5;
  unsorted.Beta = "quote \" backslash \\ newline \n tab \t bell \x07 del \x7f \xe2\x82\xac";
  unsorted.servers = {{"127.0.0.1", 80}, {"::1", 8080}, std::string("\x01\x1f\b\f\r")};
  unsorted.alpha = {1.0f, std::nullopt, kNanF, 3.25f};
  // The key z appears twice and b comes after y, so both duplicates and order inside a raw value
  // are put to the test.
  unsorted.raw = parsed(R"({"z":1,"a":[{"y":2,"b":null}],"z":3,"m":{"k":-0.5}})");
  unsorted.by_number = {{2, "two"}, {10, "ten"}, {1, "one"}};
  // Swaps which optionals are filled: skipped, marked kSkipNone, now has a value, and zeta, which
  // has no such mark, is empty.
  Unsorted skipped_none = unsorted;
  skipped_none.skipped = 7;
  skipped_none.zeta.reset();

  struct Case {
    const char* name;
    std::string direct;
    std::string generic;
  };
  // The buffer starts with "prefix:" so that a writer which clears it or writes from the start is
  // caught. The test pins agreement between the two ways of writing, not the text itself; an error
  // they share would pass.
  auto both = [](const char* name, const auto& value) {
    std::string direct = "prefix:";
    direct.reserve(4096);
    kit::dump_to(direct, value);
    return Case{name, direct, "prefix:" + kit::to_value(value).dump()};
  };
  const Case cases[] = {
      both("numbers", numbers),
      both("NaN and infinity", odd_floats),
      both("negative zero and a large float", more_floats),
      both("unsorted names, escapes, skipped optional unset", unsorted),
      both("skipped optional set", skipped_none),
      both("a list of records", std::vector<Unsorted>{unsorted, skipped_none}),
      both("a device base with an integer enum", DeviceBase{"p", 3, 4, "L", Interface::Can, 9}),
      both("a map of records", std::map<std::string, Server>{{"x", {"a", 1}}, {"X", {"b", 2}}}),
      both("a raw value", unsorted.raw),
      both("an empty record list", std::vector<Server>{}),
  };
  for (const auto& c : cases) EXPECT_EQ(c.direct, c.generic) << c.name;
}

TEST(DirectDump, StringsAreEscapedAsBefore) {
  struct Case {
    const char* name;
    std::string in;
    const char* expected;
  } cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other control characters", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"DEL and UTF-8 as they are", "\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},
      {"escapes at both ends", "\"x\"", R"("\"x\"")"},
  };
  for (const auto& c : cases) {
    // A fresh string for each case, since append_json_string() adds to what is there.
    std::string out;
    kit::append_json_string(out, c.in);
    EXPECT_EQ(out, c.expected) << c.name;
    // The same text has to come out through a generic value, so the two paths cannot drift apart
    // in their escapes.
    EXPECT_EQ(kit::Value(c.in).dump(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kit_test
