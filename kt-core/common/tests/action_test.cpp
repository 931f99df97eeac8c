/*
 * Checks the JSON form of actions exactly, both as read and as written. Reading runs in two steps:
 * read_code or accept_code takes the numeric code from the "action" member, then to_action reads
 * the whole value with the payload type chosen for that code. Most refusals are compared with text
 * built by refused(), which renders the same parsed value the reader was given, so a changed word
 * or escape fails. The writing tests compare complete strings, then feed written actions back
 * through to_action to show that both directions agree.
 */
#include "common/action/action.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/action/pump.hpp"
#include "common/action/system.hpp"
#include "common/action/valve.hpp"
#include "kit/testing/text.hpp"

namespace common::action {
namespace {

using kit::testing::json;

// The text of InvalidAction for a value: "Invalid Action: " and the debug rendering,
// quoted.
std::string refused(const kit::Value& v, std::optional<std::string> reason = std::nullopt) {
  std::string inner = v.debug();
  if (reason) {
    // The reason goes after the value's rendering but inside the same outer quotes, so its own
    // quotes are escaped by the loop below as well.
    inner += ", ";
    inner += kit::Error(*reason).debug();  // Error("reason", line: 0, column: 0)
  }
  std::string out = "Invalid Action: \"";
  // Adds the second layer of escaping on top of the one debug() has already applied. A line break
  // in a JSON string is already a backslash and an n here, and only that backslash is doubled. Raw
  // control characters are not handled, so the rendering must contain none.
  for (char ch : inner) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + '"';
}

TEST(ActionCode, NumberingOfEveryFamily) {
  // Codes run from 0 to 11 without a gap, and SetRoc stands apart at 65536. Each pair is checked
  // in both directions, so the numbers sent in JSON cannot shift when the enum is reordered.
  const std::pair<std::uint64_t, Code> codes[] = {
      {0, Code::SetConfig},  {1, Code::SetSimParams},    {2, Code::UpdateRecord}, {3, Code::Start},
      {4, Code::Stop},       {5, Code::ChangeSpeed},     {6, Code::SetPosition},  {7, Code::Tare},
      {8, Code::SetCalibration}, {9, Code::Initialize},  {10, Code::SetPlunger},  {11, Code::Zero},
      {65536, Code::SetRoc},
  };
  for (const auto& [n, code] : codes) {
    EXPECT_EQ(to_u64(code), n) << n;
    EXPECT_EQ(code_from(n), code) << n;
  }
  // Neighbours of the valid ranges, plus 2^32, which would turn into 0 and pass as SetConfig if
  // the number were cut to 32 bits before the lookup. In the same way 65537 cut to 16 bits would
  // pass as 1.
  for (std::uint64_t n : {12ull, 255ull, 65535ull, 65537ull, 4294967296ull})
    EXPECT_EQ(code_from(n), std::nullopt) << n;
}

TEST(ActionCode, StepOneReadsOnlyNonNegativeIntegers) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> code;
  };
  // Step one does not ask whether the code is known: 2^64-1 is returned as it is. The spelling of
  // the number matters, since 3.0 and 3e0 are refused although they equal 3. The array form is
  // refused here too, even though step two can read it.
  const Case cases[] = {
      {R"({"device_id":3,"action":4})", 4},
      {R"({"action":65536})", 65536},
      {R"({"action":18446744073709551615})", 18446744073709551615ull},
      {R"({"action":3.0})", std::nullopt},
      {R"({"action":"3"})", std::nullopt},
      {R"({"action":-1})", std::nullopt},
      {R"({"action":3e0})", std::nullopt},
      {R"({"action":null})", std::nullopt},
      {R"({"action":true})", std::nullopt},
      {R"({"action":[3]})", std::nullopt},
      {R"({"device_id":3})", std::nullopt},
      {R"([3,4,null,{"commands":[0]}])", std::nullopt},
      {R"(4)", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = json(c.json);
    const auto got = read_code(v);
    if (c.code) {
      // ASSERT leaves the test body on failure, so the result is not dereferenced when it holds an
      // error; the remaining rows are then not run.
      ASSERT_TRUE(got.has_value()) << c.json;
      EXPECT_EQ(*got, *c.code) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error().to_string(), refused(v)) << c.json;
    }
  }
}

TEST(ActionCode, RefusalShowsTheValueQuotedAndEscaped) {
  struct Case {
    const char* json;
    const char* text;
  };
  // These texts are written out by hand instead of coming from refused(), so a mistake in that
  // helper cannot hide one in the code. In the third row the JSON string holds one backslash; the
  // debug rendering makes it two and the quoting makes it four.
  const Case cases[] = {
      {R"({"action":"3"})", R"(Invalid Action: "Object {\"action\": String(\"3\")}")"},
      {R"({"action":3.0})", R"(Invalid Action: "Object {\"action\": Number(3.0)}")"},
      {R"({"action":"a\\b"})", R"(Invalid Action: "Object {\"action\": String(\"a\\\\b\")}")"},
      {R"({"action":"x\ny\tz"})", R"(Invalid Action: "Object {\"action\": String(\"x\\ny\\tz\")}")"},
  };
  for (const auto& c : cases) {
    const auto got = read_code(json(c.json));
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().to_string(), c.text) << c.json;
  }
  // The quoting itself: a raw line break, carriage return and tab in the carried text.
  EXPECT_EQ(error::Error::invalid_action("a\r\n\t\"\\").to_string(), R"(Invalid Action: "a\r\n\t\"\\")");
}

TEST(ActionCode, FamilyListAcceptsOnlyItsCodes) {
  // Deduced as std::initializer_list<Code>, whose backing array lives as long as this local, so it
  // can be passed to accept_code for every row.
  const auto peristaltic = {Code::SetConfig, Code::UpdateRecord, Code::Start, Code::Stop, Code::ChangeSpeed,
                            Code::SetCalibration};
  struct Case {
    const char* json;
    std::optional<Code> code;
  };
  // A code of another family, a code of no family and an unreadable code give the same refusal,
  // which shows only the value and carries no reason.
  const Case cases[] = {
      {R"({"action":3})", Code::Start},
      {R"({"action":8})", Code::SetCalibration},
      {R"({"action":9})", std::nullopt},      // a syringe pump code
      {R"({"action":65536})", std::nullopt},  // the test device's code
      {R"({"action":12})", std::nullopt},     // no family's code
      {R"({"action":"3"})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = json(c.json);
    const auto got = accept_code(v, peristaltic);
    if (c.code) {
      EXPECT_EQ(got, *c.code) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error().to_string(), refused(v)) << c.json;
    }
  }
}

using StopAction = Action<pump::stop::ActionCommand>;

TEST(ActionEnvelope, StepTwoReadsTheWholeAction) {
  // One channel with channel 0 set, matching "commands": [0] in the rows below.
  StopAction expected{3, Code::Stop, pump::stop::ActionCommand::make(1).set(0, {0})};
  struct Case {
    const char* name;
    const char* json;
    std::optional<bool> record;
  };
  const Case cases[] = {
      {"record absent", R"({"device_id": 3, "action": 4, "command": {"commands": [0]}})", std::nullopt},
      {"record null", R"({"device_id": 3, "action": 4, "record": null, "command": {"commands": [0]}})",
       std::nullopt},
      {"record true", R"({"device_id": 3, "action": 4, "record": true, "command": {"commands": [0]}})", true},
      {"other members ignored",
       R"({"x": {"y": [1]}, "device_id": 3, "action": 4, "command": {"commands": [0], "z": 1}, "w": null})",
       std::nullopt},
      {"array form", R"([3, 4, null, {"commands": [0]}])", std::nullopt},
      {"payload in array form", R"({"device_id": 3, "action": 4, "command": [[0]]})", std::nullopt},
      {"members in any order", R"({"command": {"commands": [0]}, "action": 4, "device_id": 3})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = to_action<pump::stop::ActionCommand>(json(c.json));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    // Only record differs between rows, so the device, code and payload must come out the same for
    // every spelling. An absent record and a null one both read as nullopt.
    expected.record = c.record;
    EXPECT_EQ(*got, expected) << c.name;
  }
}

TEST(ActionEnvelope, StepTwoRefusalsNameTheReadersError) {
  struct Case {
    const char* json;
    const char* reason;
  };
  // Too few and too many array elements are worded differently: 3 names the struct and its 4
  // elements, while 5 asks for fewer. A negative action gets a reason here because this step reads
  // the member as a u64, whereas step one refuses it without one. The duplicate rows depend on the
  // parsed value keeping both members, since the reader sees only that value.
  const Case cases[] = {
      {R"({"device_id": 256, "action": 4, "command": {"commands": [0]}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"device_id": -1, "action": 4, "command": {"commands": [0]}})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"device_id": 3.5, "action": 4, "command": {"commands": [0]}})",
       "invalid type: floating point `3.5`, expected u8"},
      {R"({"action": 4, "command": {"commands": [0]}})", "missing field `device_id`"},
      {R"({"device_id": 3, "command": {"commands": [0]}})", "missing field `action`"},
      {R"({"device_id": 3, "action": 4})", "missing field `command`"},
      {R"({"device_id": 3, "action": 4, "record": 1, "command": {"commands": [0]}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"device_id": 3, "action": -4, "command": {"commands": [0]}})",
       "invalid value: integer `-4`, expected u64"},
      {R"([3, 4, null])", "invalid length 3, expected struct Action with 4 elements"},
      {R"([3, 4, null, {"commands": [0]}, 5])", "invalid length 5, expected fewer elements in array"},
      {R"({"device_id": 3, "action": 4, "command": []})",
       "invalid length 0, expected struct ActionCommand with 1 element"},
      {R"({"device_id": 3, "action": 4, "command": [[0], 1]})", "invalid length 2, expected fewer elements in array"},
      {R"({"device_id": 3, "action": 4, "command": {}})", "missing field `commands`"},
      {R"({"device_id": 3, "action": 4, "command": {"commands": [256]}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"device_id": 3, "action": 4, "command": {"commands": 1}})",
       "invalid type: integer `1`, expected a sequence"},
      {R"("action")", "invalid type: string \"action\", expected struct Action"},
      {R"({"device_id": 3, "action": 4, "command": {"commands": [0]}, "command": {"commands": [0]}})",
       "duplicate field `command`"},
      {R"({"device_id": 3, "action": 4, "command": {"commands": [7], "commands": [0]}})",
       "duplicate field `commands`"},
  };
  for (const auto& c : cases) {
    const auto v = json(c.json);
    auto got = to_action<pump::stop::ActionCommand>(v);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().to_string(), refused(v, c.reason)) << c.json;
  }
}

TEST(ActionEnvelope, UpdateRecordTakesNoPayload) {
  struct Case {
    const char* json;
    std::optional<bool> record;
    const char* reason;  // null when read
  };
  // The payload must be null or absent. An empty object is still refused, because a map is not a
  // unit value. In the refused rows the record column is not looked at.
  const Case cases[] = {
      {R"({"device_id": 3, "action": 2, "record": true})", true, nullptr},
      {R"({"device_id": 3, "action": 2, "record": false, "command": null})", false, nullptr},
      {R"({"device_id": 3, "action": 2})", std::nullopt, nullptr},
      {R"({"device_id": 3, "action": 2, "record": true, "command": {}})", std::nullopt,
       "invalid type: map, expected unit"},
      {R"({"device_id": 3, "action": 2, "record": true, "command": 0})", std::nullopt,
       "invalid type: integer `0`, expected unit"},
  };
  for (const auto& c : cases) {
    const auto v = json(c.json);
    auto got = to_action<UpdateRecordCommand>(v);
    if (c.reason == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().to_string();
      EXPECT_EQ(got->record, c.record) << c.json;
      EXPECT_EQ(got->command, std::nullopt) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error().to_string(), refused(v, c.reason)) << c.json;
    }
  }
}

TEST(ActionWriting, SystemBuiltActionsByteForByte) {
  struct Case {
    const char* name;
    // Owns the text, because the actions in the table are temporaries that are gone once it has
    // been built.
    std::string written;
    const char* expected;
  };
  // The output helpers take the device, the channel count and the channel first. With 3, 2, 1, 0.5
  // device 3 gets two slots, and slot 1 holds 0.5 while the other is null. For start the last
  // argument is the live state, which decides the second number of the command: 0 gives 1, 1 gives
  // 2 and 2 gives 1, so a running pump is sent the other direction. An unset record or command is
  // written as null, not left out.
  const Case cases[] = {
      {"pid pinch valve", pinch_output_action(3, 2, 1, 0.5).to_json(),
       R"({"device_id":3,"action":6,"record":null,"command":{"commands":[null,0.5]}})"},
      {"pid pinch valve, one channel", pinch_output_action(7, 1, 0, 1.0).to_json(),
       R"({"device_id":7,"action":6,"record":null,"command":{"commands":[1.0]}})"},
      {"pid change of speed", change_speed_output_action(4, 3, 2, 1, 12.25).to_json(),
       R"({"device_id":4,"action":5,"record":null,"command":{"commands":[null,null,[1,12.25]]}})"},
      {"pid start, live stopped", start_output_action(4, 2, 0, 3, -0.1, 0).to_json(),
       R"({"device_id":4,"action":3,"record":null,"command":{"commands":[[0,1,3,-0.1,null,null],null]}})"},
      {"pid start from clockwise", start_output_action(4, 1, 0, 0, 2.5, 1).to_json(),
       R"({"device_id":4,"action":3,"record":null,"command":{"commands":[[0,2,0,2.5,null,null]]}})"},
      {"pid start from counter-clockwise", start_output_action(4, 1, 0, 0, 2.5, 2).to_json(),
       R"({"device_id":4,"action":3,"record":null,"command":{"commands":[[0,1,0,2.5,null,null]]}})"},
      {"resume after an emergency stop",
       Action<pump::start::ActionCommand>{
           9, Code::Start,
           pump::start::ActionCommand::make(3)
               .set(0, {1, 2, 1, 5.0f, 10.0f, 3})
               .set(2, pump::start::continuous(1, 0, 0.25f))}
           .to_json(),
       R"({"device_id":9,"action":3,"record":null,"command":{"commands":[[1,2,1,5.0,10.0,3],null,[0,1,0,0.25,null,null]]}})"},
      {"record switch", Action<UpdateRecordCommand>{1, Code::UpdateRecord, std::nullopt, true}.to_json(),
       R"({"device_id":1,"action":2,"record":true,"command":null})"},
      {"channel beyond the count grows the list", pinch_output_action(3, 1, 2, 0.5).to_json(),
       R"({"device_id":3,"action":6,"record":null,"command":{"commands":[null,null,0.5]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;
}

TEST(ActionWriting, WrittenActionsReadBack) {
  const auto start = start_output_action(4, 3, 1, 2, 33.3, 0);
  // Goes through the value tree without any text. Since 33.3 has no exact float, equality also
  // needs the rounded number to survive the trip unchanged.
  auto back = to_action<pump::start::ActionCommand>(start.to_value());
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, start);

  const auto pinch = pinch_output_action(3, 2, 1, 0.5);
  // Goes through real JSON text this time, so the parser takes part, and the null in slot 0 must
  // read back as an unset channel.
  auto text = kit::parse_json(pinch.to_json());
  ASSERT_TRUE(text.has_value());
  auto pinch_back = to_action<valve::pinch::set_position::ActionCommand>(*text);
  ASSERT_TRUE(pinch_back.has_value());
  EXPECT_EQ(*pinch_back, pinch);
}

TEST(ActionWriting, OutputBeyondTheFloatRangeIsAnInfinity) {
  // 1e300 is far above the largest float, about 3.4e38. C++ does not define a plain narrowing of
  // an out-of-range double on its own, so the infinity with the matching sign is pinned here.
  EXPECT_EQ(output_to_f32(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(output_to_f32(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(output_to_f32(0.5), 0.5f);
  // A value no JSON number can carry is written as null: no command for that channel.
  EXPECT_EQ(pinch_output_action(3, 1, 0, 1e300).to_json(),
            R"({"device_id":3,"action":6,"record":null,"command":{"commands":[null]}})");
}

TEST(ActionDebug, RenderingsInLogLines) {
  // The code appears as the number 6 and not by name, and an unset record or channel appears as
  // None, unlike the null of the JSON form.
  EXPECT_EQ(kit::debug(pinch_output_action(3, 2, 1, 0.5)),
            "Action { device_id: 3, action: 6, record: None, command: ActionCommand { commands: "
            "CommandsV([None, Some(CommandT(0.5))]) } }");
}

}  // namespace
}  // namespace common::action
