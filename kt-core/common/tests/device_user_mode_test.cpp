/*
 * Checks how user ids and modes are read from text and JSON and written back. A UserId is either
 * the lab or a 32-bit number, and Mode is either Lab or Sim. Text parsing is strict and reports an
 * error, the from_optional forms reduce missing and bad text to an empty result, and the JSON
 * readers add messages for values of the wrong JSON type. Each table row holds an optional
 * expected value, and an empty one means that the input must be refused.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_map>

#include "common/device/mode.hpp"
#include "common/device/user.hpp"
#include "kit/serde.hpp"

namespace {

using common::mode::Mode;
using common::user::UserId;

struct TextCase {
  const char* text;
  std::optional<UserId> id;  // nullopt: InvalidUserId
};

// Accepts exactly "L" or a decimal number with at most one plus sign and any leading zeros. The
// largest id is 4294967295, which is 2^32 - 1, and the next number is refused instead of wrapping
// to 0. Spaces, a minus sign, hex notation and a lower-case "l" are refused as well.
TEST(UserId, FromText) {
  const TextCase cases[] = {
      {"L", UserId::lab()},
      {"0", UserId::user(0)},
      {"7", UserId::user(7)},
      {"+7", UserId::user(7)},
      {"007", UserId::user(7)},
      {"4294967295", UserId::user(4294967295u)},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"l", std::nullopt},
      {" L", std::nullopt},
      {"L ", std::nullopt},
      {"LL", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = UserId::parse(c.text);
    // The optional decides which branch applies, so a row with nullopt passes only when parsing
    // fails.
    if (c.id) {
      ASSERT_TRUE(id.has_value());
      EXPECT_EQ(*id, *c.id);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().to_string(), "InvalidUserId");
      EXPECT_EQ(kit::debug(id.error()), "InvalidUserId");
    }
  }
}

TEST(UserId, TextFormRoundTrips) {
  EXPECT_EQ(UserId::user(42).to_string(), "42");
  EXPECT_EQ(UserId::lab().to_string(), "L");
  // Writing gives the shortest form, so "+007" comes back as "7". Only the path from id to text
  // and back is lossless; the original spelling is not kept.
  EXPECT_EQ(UserId::parse("+007")->to_string(), "7");
  for (UserId id : {UserId::lab(), UserId::user(0), UserId::user(42), UserId::user(4294967295u)}) {
    SCOPED_TRACE(id.to_string());
    EXPECT_EQ(UserId::parse(id.to_string()), id);
  }
  EXPECT_EQ(kit::debug(UserId::lab()), "Lab");
  EXPECT_EQ(kit::debug(UserId::user(3)), "User(3)");
}

// Missing text and bad text give the same empty result. A caller that must tell them apart needs
// parse(), which returns an error.
TEST(UserId, FromOptionalText) {
  EXPECT_FALSE(UserId::from_optional(std::nullopt).has_value());
  EXPECT_EQ(UserId::from_optional("L"), UserId::lab());
  EXPECT_EQ(UserId::from_optional("12"), UserId::user(12));
  EXPECT_FALSE(UserId::from_optional("x").has_value());
}

// Only whole numbers and strings can name a user. "12.0" is refused although its value is whole,
// and a string goes by the same rules as plain text, so "l" fails here too.
TEST(UserId, FromJsonValue) {
  struct Case {
    const char* json;
    std::optional<UserId> id;
  };
  const Case cases[] = {
      {"12", UserId::user(12)},  {R"("L")", UserId::lab()},       {R"("12")", UserId::user(12)},
      {"4294967295", UserId::user(4294967295u)},
      // Beyond the user ids: cut to 32 bits these would name user 0 and user 1.
      {"4294967296", std::nullopt},
      {"4294967297", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"12.5", std::nullopt},    {"12.0", std::nullopt},          {"-1", std::nullopt},
      {"null", std::nullopt},    {"true", std::nullopt},          {"[1]", std::nullopt},
      {"{}", std::nullopt},      {R"("l")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = kit::parse_json(c.json);
    // The JSON itself must parse, even for 18446744073709551615. This shows that the refusal below
    // comes from from_value and not from the JSON parser.
    ASSERT_TRUE(v.has_value());
    auto id = UserId::from_value(*v);
    if (c.id) {
      ASSERT_TRUE(id.has_value());
      EXPECT_EQ(*id, *c.id);
    } else {
      EXPECT_FALSE(id.has_value());
    }
  }
}

// The error depends on what is wrong. An integer or string that names no user gives
// "InvalidUserId", while another JSON type gives a message naming that type; 1.5 counts as the
// latter. The large rows guard against cutting to 32 bits: both 4294967297 and -4294967295 would
// become 1, and -1 would become 4294967295.
TEST(UserId, JsonReaderAndWriter) {
  struct Case {
    const char* json;
    std::optional<UserId> id;
    const char* error;
  };
  const Case cases[] = {
      {R"("L")", UserId::lab(), nullptr},
      {"3", UserId::user(3), nullptr},
      {R"("3")", UserId::user(3), nullptr},
      {"4294967295", UserId::user(4294967295u), nullptr},
      {"0", UserId::user(0), nullptr},
      // Cut to 32 bits these would name another user.
      {"-1", std::nullopt, "InvalidUserId"},
      {"4294967297", std::nullopt, "InvalidUserId"},
      {"-4294967295", std::nullopt, "InvalidUserId"},
      {R"("x")", std::nullopt, "InvalidUserId"},
      {R"("")", std::nullopt, "InvalidUserId"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected user ID as a number or string"},
      {"null", std::nullopt, "invalid type: null, expected user ID as a number or string"},
      {"1.5", std::nullopt, "invalid type: floating point `1.5`, expected user ID as a number or string"},
      {"[]", std::nullopt, "invalid type: sequence, expected user ID as a number or string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto id = kit::from_json<UserId>(c.json);
    if (c.id) {
      ASSERT_TRUE(id.has_value()) << id.error().message;
      EXPECT_EQ(*id, *c.id);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().text(), c.error);
    }
  }
  // Always written as a string.
  EXPECT_EQ(kit::to_json(UserId::lab()), R"("L")");
  // A number may be read but is not written: 17 comes out as "17", which the reader accepts again
  // as a string.
  EXPECT_EQ(kit::to_json(UserId::user(17)), R"("17")");
}

// The lab and user 0 must stay separate keys, although a default-made id and a zero number are
// easy to mix up.
TEST(UserId, EqualityAndHashing) {
  std::unordered_map<UserId, int> m;
  m[UserId::lab()] = 1;
  m[UserId::user(0)] = 2;
  m[UserId::user(1)] = 3;
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m[UserId::lab()], 1);
  // An id parsed from text must hash and compare like one built from a number, otherwise this
  // lookup would add a new entry holding 0.
  EXPECT_EQ(m[*UserId::parse("0")], 2);
  EXPECT_NE(UserId::lab(), UserId::user(0));
  // A default-constructed id is the lab, so forgetting to set an id means the lab and not user 0.
  EXPECT_EQ(UserId(), UserId::lab());
}

TEST(Mode, FromText) {
  struct Case {
    const char* text;
    std::optional<Mode> mode;
  };
  // Only the two lower-case words are modes. Longer words such as "simulation", other letter case
  // and a trailing space are refused.
  const Case cases[] = {{"lab", Mode::Lab}, {"sim", Mode::Sim},       {"Lab", std::nullopt},
                        {"LAB", std::nullopt}, {"simulation", std::nullopt}, {"sim ", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto mode = common::mode::parse(c.text);
    if (c.mode) {
      ASSERT_TRUE(mode.has_value());
      EXPECT_EQ(*mode, *c.mode);
      // As nothing is normalised on reading, the written form must equal the input exactly.
      EXPECT_EQ(common::mode::as_str(*mode), c.text);
    } else {
      ASSERT_FALSE(mode.has_value());
      EXPECT_EQ(mode.error().to_string(), "InvalidMode");
    }
  }
  EXPECT_FALSE(common::mode::from_optional(std::nullopt).has_value());
  EXPECT_EQ(common::mode::from_optional("sim"), Mode::Sim);
}

// Follows the same split as the user id reader: a string that is no mode gives "InvalidMode",
// while a number or null gives a message about the type. Unlike a user id, a mode has no numeric
// form, so 1 is a type error.
TEST(Mode, JsonReaderAndForms) {
  struct Case {
    const char* json;
    std::optional<Mode> mode;
    const char* error;
  };
  const Case cases[] = {
      {R"("lab")", Mode::Lab, nullptr},
      {R"("sim")", Mode::Sim, nullptr},
      {R"("Sim")", std::nullopt, "InvalidMode"},
      {"1", std::nullopt, "invalid type: integer `1`, expected mode as a string"},
      {"null", std::nullopt, "invalid type: null, expected mode as a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto mode = kit::from_json<Mode>(c.json);
    if (c.mode) {
      ASSERT_TRUE(mode.has_value());
      EXPECT_EQ(*mode, *c.mode);
    } else {
      ASSERT_FALSE(mode.has_value());
      EXPECT_EQ(mode.error().text(), c.error);
    }
  }
  EXPECT_EQ(kit::to_json(Mode::Lab), R"("lab")");
  EXPECT_EQ(kit::to_json(Mode::Sim), R"("sim")");
  EXPECT_EQ(kit::debug(Mode::Lab), "Lab");
  EXPECT_EQ(kit::debug(Mode::Sim), "Sim");
}

}  // namespace
