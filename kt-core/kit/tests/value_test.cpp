// The generic value's normal form: one member per key (the last, in its own place)
// and no NaN or infinity, at every level.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/serde.hpp"

namespace kit_test {
namespace {

struct Holder {
  kit::Value v;
  static constexpr auto kit_record() { return kit::record("Holder", kit::field("v", &Holder::v)); }
};

TEST(Value, NormalizeKeepsTheLastMemberOfEachKeyInItsPlace) {
  struct Case {
    const char* json;
    const char* normal;  // dump_ordered() after normalize()
  };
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
    v.normalize();
    EXPECT_EQ(v.dump_ordered(), c.normal) << c.json;
  }
}

TEST(Value, NormalizeTurnsNonFiniteNumbersIntoNull) {
  const double inf = std::numeric_limits<double>::infinity();
  kit::Value v(kit::Object{{"a", inf},
                           {"b", kit::Array{-inf, std::nan(""), 1.5, kit::Value::f32(-std::numeric_limits<float>::infinity())}},
                           {"c", kit::Object{{"d", std::nan("")}}}});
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
  const Case cases[] = {
      {R"({"v":{"k":1,"k":2}})", nullptr},
      {R"({"v":1,"v":2})", "duplicate field `v`"},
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

}  // namespace
}  // namespace kit_test
