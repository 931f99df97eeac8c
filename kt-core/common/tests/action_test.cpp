#include "common/action/action.hpp"

#include <gtest/gtest.h>

namespace common::action {
namespace {

kit::Value json(std::string_view text) {
  auto v = kit::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : kit::Value();
}

TEST(ActionCode, StepOneReadsOnlyNonNegativeIntegers) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> code;
  };
  const Case cases[] = {
      {R"({"device_id":3,"action":4})", 4},
      {R"({"action":65536})", 65536},
      {R"({"action":18446744073709551615})", 18446744073709551615ull},
      {R"({"action":3.0})", std::nullopt},
      {R"({"action":"3"})", std::nullopt},
      {R"({"action":-1})", std::nullopt},
      {R"({"action":3e0})", std::nullopt},
      {R"({"action":null})", std::nullopt},
      {R"({"device_id":3})", std::nullopt},
      {R"([3,4,null,{"commands":[0]}])", std::nullopt},
      {R"(4)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = json(c.json);
    const auto got = read_code(v);
    if (c.code) {
      ASSERT_TRUE(got.has_value()) << c.json;
      EXPECT_EQ(*got, *c.code) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error(), error::Error::invalid_action(v.debug())) << c.json;
    }
  }
}

}  // namespace
}  // namespace common::action
