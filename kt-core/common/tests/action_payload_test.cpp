// Every action code with the payload each family reads for it: one valid and one
// refused command per family, the entry forms of the per-channel lists, and the
// conversions to the protocol payloads that real devices encode.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/action/action.hpp"
#include "common/action/payloads.hpp"
#include "common/action/optical_density.hpp"
#include "common/action/pump.hpp"
#include "common/action/sensor.hpp"
#include "common/action/set_config.hpp"
#include "common/action/sim_params.hpp"
#include "common/action/types.hpp"
#include "common/action/valve.hpp"
#include "kit/testing/text.hpp"

namespace common::action {
namespace {

using kit::testing::json;

// Reads an action with one payload type; gives the payload's debug text.
using Reader = std::function<std::expected<std::string, error::Error>(const kit::Value&)>;
// Hides the payload type behind one signature, so a single table can cover every family. Debug
// text stands in for the typed payload because the payload types have no common type to compare.
template <class T>
Reader reader() {
  // The return type is spelled out because the two return statements have different types, an
  // unexpected error and a string.
  return [](const kit::Value& v) -> std::expected<std::string, error::Error> {
    auto a = to_action<T>(v);
    if (!a) return std::unexpected(a.error());
    // Only the command is rendered, so the expected texts need not repeat the device id and code.
    return kit::debug(a->command);
  };
}

// Pastes the command in as raw JSON, so it must be well-formed. Code 4 with {"commands":[1]} gives
// {"device_id":5,"action":4,"command":{"commands":[1]}}. The record member is left out, which the
// readers used here accept.
std::string action_json(std::uint64_t code, const std::string& command) {
  return R"({"device_id":5,"action":)" + std::to_string(code) + R"(,"command":)" + command + "}";
}

// Peels the fixed parts off an error text so that the table holds just the reason. For a value V,
// the text V, Error("missing field `base`", line: 0, column: 0) gives missing field `base`. A text
// of another shape comes back as a marker in angle brackets, which matches no expected reason and
// shows in the failure message what was found.
std::string reason_of(const error::Error& e, const kit::Value& v) {
  // "Invalid Action: " + quoted(<value>, Error(<reason>)): recover the reason.
  const auto* text = e.get_if<kit::Case<"InvalidAction", std::string>>();
  if (text == nullptr) return "<not InvalidAction>";
  // Includes the opening quote of the reason, so the remainder starts with its first character.
  // The value must be the one that was read, since its debug text is part of the prefix.
  const std::string prefix = v.debug() + ", Error(\"";
  if (text->value.rfind(prefix, 0) != 0) return "<no value prefix: " + text->value + ">";
  std::string reason = text->value.substr(prefix.size());
  // A reader error from a value has no position: serde_json's "line: 0, column: 0".
  constexpr std::string_view tail = "\", line: 0, column: 0)";
  // Checked before cutting, because the resize below takes off the length of the tail without
  // looking at what it removes.
  if (!reason.ends_with(tail)) return "<no position: " + text->value + ">";
  reason.resize(reason.size() - tail.size());
  // The reason was quoted for debug output, so its own quotes carry a backslash: string \"0\"
  // becomes string "0" again and can be compared with the plain text in the table.
  std::string unescaped;
  for (std::size_t i = 0; i < reason.size(); ++i) {
    // Skips the backslash and keeps the character after it. The bound leaves a lone backslash at
    // the very end in place. An escape such as \n would come out as the letter n, so this suits
    // reasons whose only escapes are quotes and backslashes.
    if (reason[i] == '\\' && i + 1 < reason.size()) ++i;
    unescaped += reason[i];
  }
  return unescaped;
}

// One row holds a command that must be read and one that must be refused by the same reader, so a
// row shows both sides of a rule.
struct CodeCase {
  const char* family;
  Code code;
  Reader read;
  // Just the command part. The loop wraps it in an action with the row's code.
  const char* valid;
  // Shows how the text was interpreted and not only that it was accepted: an absent member appears
  // as None, and an integer read into a float field appears as 25.0.
  const char* valid_debug;
  // Usually breaks a single rule, since the reader reports one reason and the row expects exactly
  // that one.
  const char* invalid;
  // The reason without the value and position around it, with its quotes unescaped.
  const char* reason;
};

// Goes through the second reading step only. Each row names its payload type itself, so the choice
// of a type from the code is not exercised here.
TEST(ActionPayload, EveryCodeWithAValidAndARefusedCommandPerFamily) {
  // Many rows sit on a limit: names of 32 and 33 bytes, a size of 255 and 256, a two-byte rate of
  // 65535 and 65536. Structs may also be written as arrays, and then the length must match
  // exactly. Too few elements are reported with the expected type and count, too many as "expected
  // fewer elements in array". A member that may be null is not always one that may be missing: the
  // kestrane optical-density command reads "stat":null but refuses a command without stat.
  const CodeCase cases[] = {
      // code 0
      {"generic configuration", Code::SetConfig, reader<GenericSetConfig>(),
       R"({"base":{"name":"pv","size":2,"interface":1},"stat":[1],"config":{"a":1}})",
       R"(SetConfigActionCommand { base: DeviceBaseData { name: Some("pv"), size: Some(2), interface: Some(Can) }, stat: Some(Array [Number(1)]), config: Some(Object {"a": Number(1)}) })",
       R"({"stat":null})", "missing field `base`"},
      {"generic configuration, array form", Code::SetConfig, reader<GenericSetConfig>(), R"([{}, null, null])",
       "SetConfigActionCommand { base: DeviceBaseData { name: None, size: None, interface: None }, stat: None, "
       "config: None }",
       R"([{}, null])", "invalid length 2, expected struct SetConfigActionCommand with 3 elements"},
      {"generic configuration, too long", Code::SetConfig, reader<GenericSetConfig>(), R"([[null, 4, null], null, null])",
       "SetConfigActionCommand { base: DeviceBaseData { name: None, size: Some(4), interface: None }, stat: None, "
       "config: None }",
       R"([{}, null, null, 1])", "invalid length 4, expected fewer elements in array"},
      {"device base data", Code::SetConfig, reader<GenericSetConfig>(),
       R"({"base":{"name":"12345678901234567890123456789012"}})",
       R"(SetConfigActionCommand { base: DeviceBaseData { name: Some("12345678901234567890123456789012"), size: None, interface: None }, stat: None, config: None })",
       R"({"base":{"name":"123456789012345678901234567890123"}})",
       "invalid length 33, expected a string no more than 32 bytes long"},
      {"device base data, array form", Code::SetConfig, reader<GenericSetConfig>(), R"({"base":["a",null,5]})",
       R"(SetConfigActionCommand { base: DeviceBaseData { name: Some("a"), size: None, interface: Some(Pal) }, stat: None, config: None })",
       R"({"base":["a",null]})", "invalid length 2, expected struct DeviceBaseData with 3 elements"},
      {"temperature probe", Code::SetConfig, reader<TemperatureSetConfig>(),
       R"({"base":{},"stat":[{"min_temp":0,"max_temp":50,"icon":1}]})",
       "SetConfigActionCommand { base: DeviceBaseData { name: None, size: None, interface: None }, stat: "
       "Some(Commands([Some(Command { min_temp: Some(0.0), max_temp: Some(50.0), icon: Some(1) })])), config: None }",
       R"({"base":{},"stat":[{"min_temp":"0"}]})", "invalid type: string \"0\", expected f32"},
      {"simulated syringe pump", Code::SetConfig, reader<SimSyringeSetConfig>(), R"({"base":{}})",
       "SetConfigActionCommand { base: DeviceBaseData { name: None, size: None, interface: None }, stat: None, "
       "config: None }",
       R"({"base":{"size":-1}})", "invalid value: integer `-1`, expected u32"},
      {"tricontinent syringe pump", Code::SetConfig, reader<TriContinentSetConfig>(),
       R"({"base":{},"stat":[null],"config":[{"pump_series":2}]})",
       "SetConfigActionCommand { base: DeviceBaseData { name: None, size: None, interface: None }, stat: "
       "Commands([None]), config: Commands([Some(Command { pump_series: Some(2) })]) }",
       R"({"base":{}})", "missing field `stat`"},
      {"simulated peristaltic pump", Code::SetConfig, reader<SimPeristalticSetConfig>(),
       R"({"base":{"name":null,"size":4}})",
       "SetConfigActionCommand { base: DeviceBaseData { name: None, size: Some(4), interface: None }, stat: None, "
       "config: None }",
       R"({"base":{"interface":6}})", "invalid value: 6, expected one of: 0, 1, 2, 3, 4, 5"},
      {"channel count limit", Code::SetConfig, reader<SimPeristalticSetConfig>(), R"({"base":{"size":255}})",
       "SetConfigActionCommand { base: DeviceBaseData { name: None, size: Some(255), interface: None }, stat: None, "
       "config: None }",
       R"({"base":{"size":256}})", "invalid value: integer `256`, expected a channel count of at most 255"},
      {"masterflex drive", Code::SetConfig, reader<MasterFlexSetConfig>(),
       R"({"base":{},"stat":[{"tubing_length_mm":1}],"config":[{"masterflex_sn":"A1"}]})",
       "SetConfigActionCommand { base: DeviceBaseData { name: None, size: None, interface: None }, stat: "
       "Commands([Some(Command { tubing_length_mm: Some(1.0), tubing_id_mm: None, max_ml_min: None })]), config: "
       "Commands([Some(Command { masterflex_sn: Some(\"A1\"), tx_adc_write_value_low: None, "
       "tx_adc_ml_min_value_low: None, tx_adc_write_value_high: None, tx_adc_ml_min_value_high: None, "
       "rx_adc_read_value_low: None, rx_adc_ml_min_value_low: None, rx_adc_read_value_high: None, "
       "rx_adc_ml_min_value_high: None })]) }",
       R"({"base":{},"stat":[],"config":[{"masterflex_sn":"12345678901234567"}]})",
       "invalid length 17, expected a string no more than 16 bytes long"},
      {"kestrane stepper drive", Code::SetConfig, reader<KestranePeristalticSetConfig>(),
       R"({"base":{},"stat":[null],"config":[{"rev_per_ml":2}]})",
       "SetConfigActionCommand { base: DeviceBaseData { name: None, size: None, interface: None }, stat: "
       "Commands([None]), config: Commands([Some(Command { rev_per_ml: Some(2.0), steps_per_rev: None, "
       "frequency_scaling: None })]) }",
       R"({"base":{},"stat":[]})", "missing field `config`"},
      {"kestrane optical-density probe", Code::SetConfig,
       reader<types::optical_density::kestrane::set_config::ActionCommand>(),
       R"({"base":{},"stat":null,"config":[]})",
       "SetConfigActionCommand { base: DeviceBaseData { name: None, size: None, interface: None }, stat: Null, "
       "config: Array [] }",
       R"({"base":{},"config":[]})", "missing field `stat`"},
      {"simulated optical-density probe", Code::SetConfig, reader<SimOpticalDensitySetConfig>(),
       R"({"base":{},"stat":{"base":{}}})",
       "SetConfigActionCommand { base: DeviceBaseData { name: None, size: None, interface: None }, stat: "
       "SetConfigActionCommand { base: DeviceBaseData { name: None, size: None, interface: None }, stat: None, "
       "config: None }, config: None }",
       R"({"base":{}})", "missing field `stat`"},
      // code 1
      {"sensor simulation", Code::SetSimParams, reader<SetSimParamCommands>(), R"([null,[20.0,null,0.5]])",
       "[None, Some(SetSimParamCommandT(Some(20.0), None, Some(0.5)))]", R"([[1,2]])",
       "invalid length 2, expected tuple struct SetSimParamCommandT with 3 elements"},
      {"sensor simulation, no tuple", Code::SetSimParams, reader<SetSimParamCommands>(), R"([])", "[]", R"([1])",
       "invalid type: integer `1`, expected tuple struct SetSimParamCommandT"},
      {"sensor simulation, long tuple", Code::SetSimParams, reader<SetSimParamCommands>(), R"([[1,2,3]])",
       "[Some(SetSimParamCommandT(Some(1.0), Some(2.0), Some(3.0)))]", R"([[1,2,3,4]])",
       "invalid length 4, expected fewer elements in array"},
      // code 3 to 65536
      {"pump start", Code::Start, reader<pump::start::ActionCommand>(),
       R"({"commands":[null,[0,1,0,25.5,null,null]]})",
       "ActionCommand { commands: CommandsV([None, Some(CommandT(0, 1, 0, 25.5, None, None))]) }",
       R"({"commands":[[0,1,0,"25",null,null]]})", "invalid type: string \"25\", expected f32"},
      {"pump start, short tuple", Code::Start, reader<pump::start::ActionCommand>(),
       R"({"commands":[[0,1,0,25,null,null]]})",
       "ActionCommand { commands: CommandsV([Some(CommandT(0, 1, 0, 25.0, None, None))]) }",
       R"({"commands":[[0,1,0,25.5,null]]})", "invalid length 5, expected tuple struct CommandT with 6 elements"},
      {"pump start, long tuple", Code::Start, reader<pump::start::ActionCommand>(),
       R"({"commands":[[1,2,3,-1.5,10,6]]})",
       "ActionCommand { commands: CommandsV([Some(CommandT(1, 2, 3, -1.5, Some(10.0), Some(6)))]) }",
       R"({"commands":[[0,1,0,25.5,null,null,7]]})", "invalid length 7, expected fewer elements in array"},
      {"pump stop", Code::Stop, reader<pump::stop::ActionCommand>(), R"({"commands":[1,null,1]})",
       "ActionCommand { commands: CommandsV([Some(CommandT(1)), None, Some(CommandT(1))]) }",
       R"({"commands":[1.5]})", "invalid type: floating point `1.5`, expected u8"},
      {"pump change of speed", Code::ChangeSpeed, reader<pump::change_speed::ActionCommand>(),
       R"({"commands":[[1,2.5]]})", "ActionCommand { commands: CommandsV([Some(CommandT(1, 2.5))]) }",
       R"({"commands":[[1]]})", "invalid length 1, expected tuple struct CommandT with 2 elements"},
      {"pinch valve", Code::SetPosition, reader<valve::pinch::set_position::ActionCommand>(),
       R"({"commands":[1]})", "ActionCommand { commands: CommandsV([Some(CommandT(1.0))]) }",
       R"({"commands":["1"]})", "invalid type: string \"1\", expected f32"},
      {"solenoid valve", Code::SetPosition, reader<valve::solenoid::set_position::ActionCommand>(),
       R"({"commands":[null,1]})", "ActionCommand { commands: CommandsV([None, Some(CommandT(1))]) }",
       R"({"commands":[256]})", "invalid value: integer `256`, expected u8"},
      {"rotary valve", Code::SetPosition, reader<valve::rotary::set_position::ActionCommand>(),
       R"({"commands":[[3,null]]})", "ActionCommand { commands: CommandsV([Some(CommandT(3, None))]) }",
       R"({"commands":[[3]]})", "invalid length 1, expected tuple struct CommandT with 2 elements"},
      {"rotary valve, long tuple", Code::SetPosition, reader<valve::rotary::set_position::ActionCommand>(),
       R"({"commands":[[3,5]]})", "ActionCommand { commands: CommandsV([Some(CommandT(3, Some(5)))]) }",
       R"({"commands":[[3,null,1]]})", "invalid length 3, expected fewer elements in array"},
      {"balance tare", Code::Tare, reader<balance::tare::ActionCommand>(), R"({"commands":[1,null]})",
       "ActionCommand { commands: CommandsV([Some(CommandT(1)), None]) }", R"({"commands":[-1]})",
       "invalid value: integer `-1`, expected u8"},
      {"pressure transducer tare", Code::Tare, reader<pressure::transducer::tare::ActionCommand>(),
       R"({"commands":[1]})", "ActionCommand { commands: CommandsV([Some(CommandT(1))]) }",
       R"({"commands":[true]})", "invalid type: boolean `true`, expected u8"},
      {"ph calibration", Code::SetCalibration, reader<ph::set_calibration::ActionCommand>(),
       R"({"commands":[7.0,null]})", "ActionCommand { commands: CommandsV([Some(CommandT(Some(7.0))), None]) }",
       R"({"commands":[[7]]})", "invalid type: sequence, expected f32"},
      {"masterflex calibration", Code::SetCalibration,
       reader<types::pump::peristaltic::masterflex::set_calibration::ActionCommand>(),
       R"({"commands":[{"point":1,"step":0},[2,1,3.5]]})",
       "ActionCommand { commands: CommandsV([Some(Command { point: 1, step: 0, ml_min: None }), Some(Command { "
       "point: 2, step: 1, ml_min: Some(3.5) })]) }",
       R"({"commands":[{"step":0,"ml_min":3.2}]})", "missing field `point`"},
      {"masterflex calibration, short array", Code::SetCalibration,
       reader<types::pump::peristaltic::masterflex::set_calibration::ActionCommand>(),
       R"({"commands":[{"point":1,"step":0,"ml_min":null,"x":1}]})",
       "ActionCommand { commands: CommandsV([Some(Command { point: 1, step: 0, ml_min: None })]) }",
       R"({"commands":[[1,0]]})", "invalid length 2, expected struct Command with 3 elements"},
      {"kestrane calc frequency", Code::SetCalibration,
       reader<types::pump::peristaltic::kestrane::calc_frequency::ActionCommand>(), R"({"commands":[1]})",
       "ActionCommand { commands: CommandsV([Some(CommandT(1))]) }", R"({"commands":[300]})",
       "invalid value: integer `300`, expected u8"},
      {"tricontinent initialize", Code::Initialize,
       reader<types::pump::syringe::tricontinent::initialize::ActionCommand>(),
       R"({"commands":[true,null,null,null,null,null,null,null,null,null,null,null,null,null,null,false]})",
       "ActionCommand { commands: Commands([Some(true), None, None, None, None, None, None, None, None, None, "
       "None, None, None, None, None, Some(false)]) }",
       R"({"commands":[true,null,null,null,null,null,null,null,null,null,null,null,null,null,null]})",
       "invalid length 15, expected an array of length 16"},
      {"tricontinent plunger", Code::SetPlunger,
       reader<types::pump::syringe::tricontinent::set_plunger::ActionCommand>(), R"({"commands":[2,null]})",
       "ActionCommand { commands: CommandsV([Some(CommandT(2)), None]) }", R"({"commands":[2.5]})",
       "invalid type: floating point `2.5`, expected u8"},
      {"balance zero", Code::Zero, reader<balance::tare::ActionCommand>(), R"({"commands":[null,1]})",
       "ActionCommand { commands: CommandsV([None, Some(CommandT(1))]) }", R"({"commands":[{}]})",
       "invalid type: map, expected u8"},
      {"test device rate of change", Code::SetRoc, reader<types::test_device::set_roc::ActionCommand>(),
       R"({"commands":[65535]})", "ActionCommand { commands: CommandsV([Some(CommandT(65535))]) }",
       R"({"commands":[65536]})", "invalid value: integer `65536`, expected u16"},
      {"empty list", Code::Stop, reader<pump::stop::ActionCommand>(), R"({"commands":[]})",
       "ActionCommand { commands: CommandsV([]) }", R"({"commands":null})",
       "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    // The row stores the enumerator, while the JSON text needs its number.
    const auto code = to_u64(c.code);
    const auto valid = json(action_json(code, c.valid));
    const auto read = c.read(valid);
    // The branches keep the result's value and error apart, as reading the one that is not held is
    // undefined. A failed row is only recorded, so the remaining rows still run.
    if (read) EXPECT_EQ(*read, c.valid_debug) << c.family << " (valid)";
    else ADD_FAILURE() << c.family << " (valid): " << read.error().to_string();

    const auto invalid = json(action_json(code, c.invalid));
    const auto refused = c.read(invalid);
    if (refused) {
      ADD_FAILURE() << c.family << " (invalid) was read: " << *refused;
      // There is no error to take a reason from, so the comparison below has to be skipped.
      continue;
    }
    // Passes the same value that was read, because the error text begins with its debug form.
    EXPECT_EQ(reason_of(refused.error(), invalid), c.reason) << c.family << " (invalid)";
  }
}

// ---- conversions to the protocol payloads ---------------------------------------------

namespace proto = kt_protocol::command;

// Gives the conversion tests a typed payload from a short JSON command. The code is 0 for every
// payload type, which works because the template argument and not the code decides how the command
// is read.
template <class T>
T read_payload(std::string_view command) {
  auto a = to_action<T>(json(R"({"device_id":1,"action":0,"command":)" + std::string(command) + "}"));
  // The error is looked up only while building the failure message, and the inner test still
  // guards it there.
  EXPECT_TRUE(a.has_value()) << command << ": " << (a ? "" : a.error().to_string());
  // A default payload lets the caller go on after a recorded failure. Its comparison will normally
  // fail as well, so the message above is the one to read first.
  return a ? a->command : T{};
}

// The position in a list is the channel, so a null entry has to become an empty optional and may
// not be dropped. In [null,1] the command belongs to the second channel, and losing the null would
// hand it to the first.
TEST(ActionConversion, PerChannelListsBecomeTheProtocolLists) {
  // The two trailing nulls lie inside a present command. They become absent members of that
  // command, unlike the leading null, which makes the whole channel absent.
  EXPECT_EQ(read_payload<pump::start::ActionCommand>(R"({"commands":[null,[0,1,0,25.5,null,null]]})").to_commands(),
            (proto::pump::start::Commands{std::nullopt, proto::pump::start::Command{0, 1, 0, 25.5f, {}, {}}}));
  // A command with a single value is written as a bare number and not as a one-element array.
  EXPECT_EQ(read_payload<pump::stop::ActionCommand>(R"({"commands":[1,null,1]})").to_commands(),
            (proto::pump::stop::Commands{proto::pump::stop::Command{1}, std::nullopt, proto::pump::stop::Command{1}}));
  EXPECT_EQ(read_payload<pump::change_speed::ActionCommand>(R"({"commands":[[2,0.5]]})").to_commands(),
            (proto::pump::change_speed::Commands{proto::pump::change_speed::Command{2, 0.5f}}));
  // The pinch position is a fraction, while the solenoid position below is a small integer,
  // although both travel under the same action code.
  EXPECT_EQ(read_payload<valve::pinch::set_position::ActionCommand>(R"({"commands":[null,0.25,null]})").to_commands(),
            (proto::valve::pinch::set_position::Commands{std::nullopt, proto::valve::pinch::set_position::Command{0.25f},
                                                         std::nullopt}));
  EXPECT_EQ(read_payload<valve::solenoid::set_position::ActionCommand>(R"({"commands":[1]})").to_commands(),
            (proto::valve::solenoid::set_position::Commands{proto::valve::solenoid::set_position::Command{1}}));
  // Covers the optional second member both ways: [3,null] leaves it absent and [4,5] fills it.
  EXPECT_EQ(read_payload<valve::rotary::set_position::ActionCommand>(R"({"commands":[[3,null],[4,5]]})").to_commands(),
            (proto::valve::rotary::set_position::Commands{proto::valve::rotary::set_position::Command{3, {}},
                                                          proto::valve::rotary::set_position::Command{4, 5}}));
  EXPECT_EQ(read_payload<balance::tare::ActionCommand>(R"({"commands":[null,1]})").to_commands(),
            (proto::balance::tare::Commands{std::nullopt, proto::balance::tare::Command{1}}));
  EXPECT_EQ(read_payload<pressure::transducer::tare::ActionCommand>(R"({"commands":[1]})").to_commands(),
            (proto::pressure::transducer::tare::Commands{proto::pressure::transducer::tare::Command{1}}));
  // 4.01 has no exact float form, so this equality also requires the JSON number to round to the
  // same float as the literal 4.01f.
  EXPECT_EQ(read_payload<ph::set_calibration::ActionCommand>(R"({"commands":[4.01,null]})").to_commands(),
            (proto::ph::set_calibration::Commands{proto::ph::set_calibration::Command{4.01f}, std::nullopt}));

  namespace tp = proto::types::pump;
  // Here a command is an object with named members. The values 1, 2 and 3.5 all differ, so a swap
  // of point and step in the conversion would show.
  EXPECT_EQ(
      read_payload<types::pump::peristaltic::masterflex::set_calibration::ActionCommand>(
          R"({"commands":[{"point":1,"step":2,"ml_min":3.5},null]})")
          .to_commands(),
      (tp::peristaltic::masterflex::set_calibration::Commands{
          tp::peristaltic::masterflex::set_calibration::Command{1, 2, 3.5f}, std::nullopt}));
  EXPECT_EQ(read_payload<types::pump::peristaltic::kestrane::calc_frequency::ActionCommand>(R"({"commands":[7]})")
                .to_commands(),
            (tp::peristaltic::kestrane::calc_frequency::Commands{tp::peristaltic::kestrane::calc_frequency::Command{7}}));
  EXPECT_EQ(
      read_payload<types::pump::syringe::tricontinent::set_plunger::ActionCommand>(R"({"commands":[null,1]})")
          .to_commands(),
      (tp::syringe::tricontinent::set_plunger::Commands{std::nullopt, tp::syringe::tricontinent::set_plunger::Command{1}}));
  // 300 does not fit in one byte, so a conversion that narrowed the rate to eight bits would fail
  // here.
  EXPECT_EQ(read_payload<types::test_device::set_roc::ActionCommand>(R"({"commands":[2,null,300]})").to_commands(),
            (proto::types::test_device::set_roc::Commands{proto::types::test_device::set_roc::Command{2}, std::nullopt,
                                                          proto::types::test_device::set_roc::Command{300}}));
}

// Reads sixteen optional switches and follows them through the protocol's encoder, because the
// meaning of the order appears only in the finished word: the first switch is the highest bit and
// the last is the lowest.
TEST(ActionConversion, InitializeSwitchesBecomeOneWord) {
  using types::pump::syringe::tricontinent::initialize::ActionCommand;
  struct Case {
    const char* command;
    // One bit for each of the sixteen switches.
    std::uint16_t word;
  };
  // Null and false both give a zero bit. In the last row true, true, false, true makes the top
  // four bits 1101, which is 0xD000. The first two rows set only the outermost switches and so fix
  // both ends of the word.
  const Case cases[] = {
      {R"({"commands":[true,null,null,null,null,null,null,null,null,null,null,null,null,null,null,false]})", 0x8000},
      {R"({"commands":[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,true]})", 0x0001},
      {R"({"commands":[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]})", 0},
      {R"({"commands":[true,true,false,true,null,null,null,null,null,null,null,null,null,null,null,null]})", 0xD000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proto::types::pump::syringe::tricontinent::encode_optional_initialize(
                  read_payload<ActionCommand>(c.command).to_commands()),
              c.word)
        << c.command;
}

// Goes the opposite way from the tests above: a protocol list becomes an action payload, is
// written as JSON and, for pump start and stop, is converted back. Any loss on the way would make
// a replayed action differ from the reported one.
TEST(ActionConversion, ReportedListsReplayAsActions) {
  const proto::pump::start::Commands start{proto::pump::start::Command{1, 2, 0, 3.5f, 10.0f, 1}, std::nullopt};
  const auto as_action = pump::start::ActionCommand::from_commands(start);
  // Absent channels are written as null so that the later ones keep their position. The float 10
  // is written as 10.0, while the integer members have no decimal point.
  EXPECT_EQ(kit::to_value(as_action).dump_ordered(), R"({"commands":[[1,2,0,3.5,10.0,1],null]})");
  EXPECT_EQ(as_action.to_commands(), start);

  const proto::pump::stop::Commands stop{std::nullopt, proto::pump::stop::Command{1}};
  // The one-value command is written bare, in the same form the reader takes.
  EXPECT_EQ(kit::to_value(pump::stop::ActionCommand::from_commands(stop)).dump_ordered(), R"({"commands":[null,1]})");
  EXPECT_EQ(pump::stop::ActionCommand::from_commands(stop).to_commands(), stop);

  const proto::valve::rotary::set_position::Commands rotary{proto::valve::rotary::set_position::Command{3, {}}};
  // The absent second member is written as null and not left out, since a rotary command of one
  // element would be refused when read again.
  EXPECT_EQ(kit::to_value(valve::rotary::set_position::ActionCommand::from_commands(rotary)).dump_ordered(),
            R"({"commands":[[3,null]]})");

  // No channels gives an empty list under "commands". The member itself has to stay, and null in
  // its place would be refused.
  EXPECT_EQ(kit::to_value(pump::stop::ActionCommand::from_commands({})).dump_ordered(), R"({"commands":[]})");
}

// Compares two kinds of configuration: the generic one passes on little of what it reads, while
// the pump families carry their stat and config lists through to the protocol command.
TEST(ActionConversion, ConfigurationsBecomeTheProtocolSetConfig) {
  // Generic: the name and nothing else.
  const auto generic = read_payload<GenericSetConfig>(R"({"base":{"name":"valve A","size":2},"stat":[1],"config":7})");
  // The payload also holds a size, a stat and a config, and the expected command has none of them.
  // They are given so that the test would notice if one leaked through.
  EXPECT_EQ(types::common::set_config::to_commands(generic),
            proto::types::common::set_config::Commands{kt_protocol::Text<32>::from("valve A")});
  // A base without a name is valid and gives a command equal to the default one.
  EXPECT_EQ(types::common::set_config::to_commands(read_payload<GenericSetConfig>(R"({"base":{}})")),
            proto::types::common::set_config::Commands{});

  namespace tp = proto::types::pump;
  // The stat list has one entry and the config list two, the first of them null. The lists are
  // converted independently and need not have the same length.
  const auto masterflex = read_payload<MasterFlexSetConfig>(
      R"({"base":{"name":"feed"},"stat":[{"tubing_id_mm":1.6}],"config":[null,{"masterflex_sn":"SN1"}]})");
  const auto mf = to_set_config(masterflex);
  EXPECT_EQ(mf.name, kt_protocol::Text<32>::from("feed"));
  // The payload's lists compare directly with the protocol's, so these two checks cover all
  // members, including the ones that were left absent.
  EXPECT_EQ(mf.stat, masterflex.stat);
  EXPECT_EQ(mf.config, masterflex.config);
  // Fatal, because the next line reads the second entry.
  ASSERT_EQ(mf.config.size(), 2u);
  EXPECT_EQ(mf.config[1]->masterflex_sn, kt_protocol::Text<16>::from("SN1"));

  const auto kestrane =
      read_payload<KestranePeristalticSetConfig>(R"({"base":{},"stat":[null],"config":[{"steps_per_rev":200}]})");
  const auto ks = to_set_config(kestrane);
  // An absent name stays absent and does not turn into an empty text.
  EXPECT_EQ(ks.name, std::nullopt);
  EXPECT_EQ(ks.stat, kestrane.stat);
  // The JSON holds the integer 200, which the float member accepts.
  EXPECT_EQ(ks.config[0]->steps_per_rev, 200.0f);

  const auto tri = read_payload<TriContinentSetConfig>(
      R"({"base":{"name":"s"},"stat":[{"syringe_volume_ul":250}],"config":[{"pump_series":1}]})");
  // Checks one member from each list, which is enough to notice if stat and config were exchanged
  // or dropped.
  const auto ts = to_set_config(tri);
  EXPECT_EQ(ts.name, kt_protocol::Text<32>::from("s"));
  EXPECT_EQ(ts.stat[0]->syringe_volume_ul, 250.0f);
  EXPECT_EQ(ts.config[0]->pump_series, 1);
}

// The factors are compared exactly, so a constant changed in its last printed digits is likely to
// fail here. A change of unit order fails too, because the array index is the unit code.
TEST(ActionConversion, UnitFactorsOfSensorReadings) {
  namespace bs = proto::balance::status;
  namespace ps = proto::pressure::transducer::status;
  // Codes 0 to 5 have a factor. The last entry expects that code 6 gives an empty result and not a
  // default factor.
  const std::optional<float> grams[] = {1.0f, 28.34952f, 453.59238f, 1000.0f, 0.2f, 101.9716f, std::nullopt};
  // The code is cast for the message, since a one-byte integer would be printed as a character.
  for (std::uint8_t unit = 0; unit < 7; ++unit) EXPECT_EQ(bs::grams_per_unit(unit), grams[unit]) << int(unit);
  // Five known units, followed by the first code without one.
  const std::optional<float> torr[] = {1.0f, 51.71493f, 760.0f, 0.007500617f, 750.0617f, std::nullopt};
  for (std::uint8_t unit = 0; unit < 6; ++unit) EXPECT_EQ(ps::torr_per_unit(unit), torr[unit]) << int(unit);
  // Shows the direction of the factor: a reading is multiplied by it to get grams, so 12.5 in unit
  // 3 is 12.5 * 1000 = 12500. Both numbers are exact as floats.
  EXPECT_EQ(12.5f * *bs::grams_per_unit(3), 12500.0f);
}

// Covers a list type that is used directly, without a payload around it, so its JSON is a bare
// array with no "commands" member.
TEST(ActionConversion, PressureControllerSetpointListIsEmptyPerChannel) {
  using Setpoints = proto::pressure::controller::set_setpoint::CommandsV;
  // Making a list for two channels gives two absent entries and not an empty list.
  EXPECT_EQ(kit::to_value(Setpoints::make(2)).dump_ordered(), "[null,null]");
  auto read = kit::from_value<Setpoints>(json("[1.5,null]"));
  ASSERT_TRUE(read.has_value());
  // The number becomes the setpoint of the first channel, and the null keeps the second one
  // absent.
  EXPECT_EQ(read->to_commands(), (proto::pressure::controller::set_setpoint::Commands{
                                     proto::pressure::controller::set_setpoint::Command{1.5f}, std::nullopt}));
}

}  // namespace
}  // namespace common::action
