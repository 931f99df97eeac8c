/*
 * Covers both directions of simulation parameters: flattening a list of optional per-channel
 * commands into SimParam records, and moving a single SimParam to and from JSON. The writer emits
 * one fixed form, while the reader also accepts missing optional fields, unknown keys and a
 * positional array.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kit/serde.hpp"
#include "kt_types/device.hpp"

namespace {

using common::action::SetSimParamCommands;
using common::action::SetSimParamCommandT;
using kt_types::device::into_sim_params;
using kt_types::device::SimParam;

// A command's position in the outer list becomes the record's index, and a null command still uses
// up its position: the third entry gives index 2, not 1. Within a command the parts are ordered
// value, roc, noise, so [7.0,null,0.1] gives a value and a noise record.
TEST(IntoSimParams, OneRecordPerPresentPart) {
  auto commands = kit::from_json<SetSimParamCommands>(R"([[7.0,null,0.1],null,[null,0.5,null]])");
  ASSERT_TRUE(commands.has_value());
  const auto params = into_sim_params(*commands);
  ASSERT_EQ(params.size(), 3u);
  // Parts are stored as float, so 0.1 comes back as 0.1f widened to double, about 0.1000000015,
  // which differs from the double 0.1.
  const SimParam expected[] = {
      {std::nullopt, "value", 0u, kit::Value(7.0), "float"},
      {std::nullopt, "noise", 0u, kit::Value(static_cast<double>(0.1f)), "float"},
      {std::nullopt, "roc", 2u, kit::Value(0.5), "float"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(params[i], expected[i]);
  }
  EXPECT_TRUE(into_sim_params({}).empty());
  EXPECT_TRUE(into_sim_params({std::nullopt, std::nullopt}).empty());
}

TEST(IntoSimParams, NonFinitePartsBecomeNull) {
  // JSON has no NaN or infinity. Such a part still counts as present and yields a record with a
  // null value, so the size stays 3.
  const SetSimParamCommands commands = {
      SetSimParamCommandT{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1.0f}};
  const auto params = into_sim_params(commands);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_TRUE(params[0].value.is_null());
  EXPECT_TRUE(params[1].value.is_null());
  EXPECT_EQ(params[2].value, kit::Value(1.0));
}

TEST(SimParamJson, WriterHasEveryKeySortedAsAJsonValue) {
  // Absent optionals are written as explicit nulls instead of being left out.
  const SimParam p{std::nullopt, "roc", std::nullopt, kit::Value(0.5), "float"};
  EXPECT_EQ(kit::to_value(p).dump(), R"({"display":null,"dtype":"float","index":null,"key":"roc","value":0.5})");
  const SimParam labelled{"pH Probe 0 value (pH)", "value", 0u, kit::Value(7.0), "float"};
  EXPECT_EQ(kit::to_value(labelled).dump(),
            R"j({"display":"pH Probe 0 value (pH)","dtype":"float","index":0,"key":"value","value":7.0})j");
}

TEST(SimParamJson, Reader) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads
  };
  // `display` and `index` may be missing or null. `value` may be null but its key must be there.
  // The array form needs exactly five elements: four is an invalid length, and a sixth is reported
  // as trailing characters.
  const Case cases[] = {
      {R"({"key":"noise","value":1,"dtype":"float","extra":2})", nullptr},
      {R"({"display":null,"key":"noise","index":null,"value":1,"dtype":"float"})", nullptr},
      {R"({"key":"noise","value":null,"dtype":"float"})", nullptr},
      {R"(["d","value",1,2.5,"float"])", nullptr},
      {R"({"key":"noise","value":1})", "missing field `dtype`"},
      {R"({"dtype":"float"})", "missing field `key`"},
      {R"({"key":"noise","dtype":"float"})", "missing field `value`"},
      {R"({"key":"a","key":"b","value":1,"dtype":"float"})", "duplicate field `key`"},
      {R"({"key":"a","value":1,"dtype":"float","index":-1})", "invalid value: integer `-1`, expected u32"},
      {R"(["d","value",1,2.5])", "invalid length 4, expected struct SimParam with 5 elements"},
      {R"(["d","value",1,2.5,"float",6])", "trailing characters"},
      {R"(5)", "invalid type: integer `5`, expected struct SimParam"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto p = kit::from_json<SimParam>(c.json);
    // The message after << is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a value.
    if (c.error == nullptr) {
      EXPECT_TRUE(p.has_value()) << p.error().message;
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().text(), c.error);
    }
  }
  auto p = kit::from_json<SimParam>(R"({"key":"noise","value":1,"dtype":"float","extra":2})");
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->display.has_value());
  EXPECT_FALSE(p->index.has_value());
  EXPECT_EQ(p->value, kit::Value(1));
}

}  // namespace
