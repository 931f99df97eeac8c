/*
 * Exercises a multi-channel peristaltic pump model through its JSON, its action handler and its
 * board replies, without any hardware. A drive number picks the configuration: 0 is a Kestrane
 * stepper, 1 a MasterFlex mixed-signal drive, 2 the simulation. Simulated pumps apply an action to
 * their live values at once and then advance with clock ticks. Real drives turn an action into a
 * frame for the board and take measured values and settings from the replies. The later tests
 * cover recording, emergency stop with resume, and a full run inside a device list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/action/action.hpp"
#include "common/action/set_config.hpp"
#include "kit/serde.hpp"
#include "kt_devices/create.hpp"
#include "kt_devices/dispatch.hpp"
#include "kt_devices/pump/peristaltic/pump.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/types/pump.hpp"
#include "kt_protocol/postcard.hpp"
#include "model_test_util.hpp"

namespace {

using common::interface::Interface;
using common::user::UserId;
using kt_devices::pump::peristaltic::Live;
using kt_devices::pump::peristaltic::Pump;
using model_test::json;
using model_test::tick_at;
namespace codes = kt_protocol::command::codes;
namespace proto = kt_protocol::command;
namespace dev = kt_types::device;

using kit::debug;

// The last argument is the drive number, where 2 selects the simulation. The pump keeps the
// default device id 0 and the default user, which matters to the emergency stop tests, where a
// pump with an assigned user behaves differently.
Pump sim_pump(std::uint32_t channels) { return Pump::make(channels, Interface::Sim, 2); }

// Serialising the whole configuration lets a test compare drive type, protocol number and
// calibration defaults with one string.
std::string config_json(const Pump& p) { return kit::to_json(p.inner.config); }

// ---- creation and JSON ---------------------------------------------------------------

TEST(PeristalticPump, CreationByInterfaceAndDrive) {
  const std::string kestrane1 =
      R"({"type":"Kestrane","config":{"type":"StepperMotor","config":{"protocol":0,"data":[{"rev_per_ml":24.0,"steps_per_rev":200.0}]}}})";
  const std::string masterflex1 =
      R"({"type":"MasterFlex","config":{"type":"MixedSignal","config":{"protocol":0,"data":[{"masterflex_sn":"XXXXXXXX",)"
      R"("rx_adc_ml_min_value_high":150.0,"rx_adc_ml_min_value_low":7.6,"rx_adc_read_value_high":3961.0,)"
      R"("rx_adc_read_value_low":986.0,"tx_adc_ml_min_value_high":150.0,"tx_adc_ml_min_value_low":0.0,)"
      R"("tx_adc_write_value_high":4000.0,"tx_adc_write_value_low":1000.0}]}}})";
  // The Sim interface wins over the variant: variants 0 and 1 give a Kestrane or a MasterFlex on a
  // bus, but a simulated configuration here. An unknown variant such as 5 on Can is not an error
  // and falls back to the simulated configuration. Pal picks the same MasterFlex defaults as Can.
  struct Case {
    const char* name;
    Interface interface;
    std::uint16_t variant;
    std::string config;
  } cases[] = {
      {"sim interface, variant 0", Interface::Sim, 0, R"({"type":"Sim"})"},
      {"sim interface, variant 1", Interface::Sim, 1, R"({"type":"Sim"})"},
      {"can, variant 0", Interface::Can, 0, kestrane1},
      {"can, variant 1", Interface::Can, 1, masterflex1},
      {"can, variant 5", Interface::Can, 5, R"({"type":"Sim"})"},
      {"pal, variant 1", Interface::Pal, 1, masterflex1},
  };
  for (const auto& c : cases) {
    kt_events::events::AddDeviceMessage m;
    // The mapping holds the device type, the number of channels and the drive variant. With one
    // channel, the expected configuration has exactly one calibration entry in its data list.
    m.mapping = {common::device::kinds::Type::PeristalticPump, 1, c.variant};
    m.interface = c.interface;
    auto d = kt_devices::create_device(m);
    ASSERT_TRUE(d) << c.name;
    const auto* p = dev::device_cast<Pump>(**d);
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(config_json(*p), c.config) << c.name;
    EXPECT_EQ(p->base().interface, c.interface) << c.name;
    EXPECT_EQ(p->base().type, "peristaltic_pump") << c.name;
  }
  // Calibration is stored per channel, so a pump made with six channels must start with six
  // stepper entries. Code that converts units for a channel depends on its entry being there.
  auto six = Pump::make(6, Interface::Can, 0);
  ASSERT_NE(six.inner.config.kestrane(), nullptr);
  EXPECT_EQ(six.inner.config.kestrane()->stepper_motor().size(), 6u);
}

// The short keys are a wire format that readers depend on. In the live part, mt is the target
// volume, md the volume done, mm the rate in mL/min, s the status and m the mode. The recorded
// part has no mt, because the target is not a recordable value.
TEST(PeristalticPump, NewSimulatedPumpJsonAndReadBack) {
  auto p = sim_pump(2);
  const std::string live = R"({"mt":0.0,"md":0.0,"mm":0.0,"s":0,"m":0})";
  const std::string stat = R"({"tubing_length_mm":0.0,"tubing_id_mm":0.0,"max_ml_min":0.0})";
  const std::string recorded =
      R"({"md":{"r":false,"k":"OnChange","t":0,"v":null,"c":0},"mm":{"r":false,"k":"OnChange","t":0,"v":null,"c":0},)"
      R"("s":{"r":false,"k":"OnChange","t":0,"v":null,"c":0},"m":{"r":false,"k":"OnChange","t":0,"v":null,"c":0}})";
  // The ordered dump makes the order of keys part of the check, so moving a field in a serialised
  // type fails here even when the values are unchanged.
  EXPECT_EQ(p.to_value().dump_ordered(),
            R"({"type":"peristaltic_pump","base":{"name":"","type":"peristaltic_pump","device_id":0,"user_id":"L",)"
            R"("interface":0,"virtual_device_id":null},"live":[)" +
                live + "," + live + R"(],"stat":[)" + stat + "," + stat + R"(],"recorded":[)" + recorded + "," +
                recorded + R"(],"config":{"type":"Sim"}})");
  EXPECT_EQ(p.into_live().dump_ordered(), "[" + live + "," + live + "]");

  // Writing a pump, reading it back through the model registry and writing it again must give the
  // same value for the three drive numbers. This catches a field that is written but not read, or
  // the reverse.
  for (auto drive : {0, 1, 2}) {
    auto d = Pump::make(2, Interface::Can, static_cast<std::int16_t>(drive));
    auto back = kt_devices::models().read(d.to_value());
    ASSERT_TRUE(back) << drive << ": " << back.error().message;
    EXPECT_EQ((*back)->to_value(), d.to_value()) << drive;
  }
}

TEST(PeristalticPump, ConfigurationReading) {
  using kt_devices::pump::peristaltic::Config;
  // The reader takes a variant by name or by index, a struct as an object or as a positional
  // array, and keys in any order, while the writer has one form. So [0,[[3,4]]] comes back as
  // protocol 0 with rev_per_ml 3.0 and steps_per_rev 4.0. The protocol number must be 0, and an
  // Rs232 entry may be null or {} but is written as null.
  struct Case {
    const char* json;
    const char* error;  // empty: accepted, written as `written`
    const char* written;
  } cases[] = {
      {R"({"type":"Sim"})", "", R"({"type":"Sim"})"},
      {R"({"type":0})", "", R"({"type":"Sim"})"},
      {R"(["Sim", null])", "", R"({"type":"Sim"})"},
      {R"({"config":{"type":0,"config":{"data":[{"rev_per_ml":1,"steps_per_rev":2}],"protocol":0}},"type":2})", "",
       R"({"type":"Kestrane","config":{"type":"StepperMotor","config":{"protocol":0,"data":[{"rev_per_ml":1.0,"steps_per_rev":2.0}]}}})"},
      {R"({"type":"Kestrane","config":{"type":"StepperMotor","config":[0,[[3,4]]]}})", "",
       R"({"type":"Kestrane","config":{"type":"StepperMotor","config":{"protocol":0,"data":[{"rev_per_ml":3.0,"steps_per_rev":4.0}]}}})"},
      {R"({"type":1,"config":{"type":1,"config":{"protocol":0,"data":[null,{}]}}})", "",
       R"({"type":"MasterFlex","config":{"type":"Rs232","config":{"protocol":0,"data":[null,null]}}})"},
      {R"({"type":1,"config":{"type":1,"config":{"protocol":0,"data":[1]}}})",
       "invalid type: integer `1`, expected unit struct Rs232Config", ""},
      {R"({"type":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3", ""},
      {R"({"type":"Kestrane"})", "missing field `config`", ""},
      {R"({"type":"Pump"})", "unknown variant `Pump`, expected one of `Sim`, `MasterFlex`, `Kestrane`", ""},
      {R"({"config":{}})", "missing field `type`", ""},
      {R"({"type":2,"config":{"type":"StepperMotor","config":{"protocol":1,"data":[]}}})",
       "invalid value: 1, expected 0", ""},
      {R"({"type":2,"config":{"type":"StepperMotor","config":{"protocol":0}}})", "missing field `data`", ""},
      {R"({"type":2,"config":{"type":"StepperMotor","config":{"data":[]}}})", "missing field `protocol`", ""},
      {R"({"type":2,"config":{"type":"StepperMotor","config":[0]}})",
       "invalid length 1, expected struct ConfigT with 2 elements", ""},
      {R"({"type":1,"config":{"type":0,"config":{"protocol":0,"data":[{"masterflex_sn":"A"}]}}})",
       "missing field `rx_adc_ml_min_value_high`", ""},
  };
  for (const auto& c : cases) {
    // A fresh object for each case keeps a value read earlier from hiding a field that the reader
    // failed to set.
    Config config;
    auto s = kit::read(json(c.json), config);
    if (*c.error == '\0') {
      ASSERT_TRUE(s) << c.json << ": " << s.error().message;
      EXPECT_EQ(kit::to_json(config), c.written) << c.json;
    } else {
      ASSERT_FALSE(s) << c.json;
      EXPECT_EQ(s.error().message, c.error) << c.json;
    }
  }
}

// ---- simulated actions ----------------------------------------------------------------

dev::Result<dev::ActionResponse> act(Pump& p, std::string_view action) {
  // The id argument comes from the pump itself, so the device_id inside the JSON does not decide
  // which pump is used. Some refused actions below name device 1 while the pump has id 0, and they
  // still fail for their action code.
  return p.handle_action(json(action), p.inner.base.device_id);
}

// A MasterFlex channel's calibration is the analogue channel's own; its record adds the
// serial number and keeps a wire form of its own: nine keys, no derived values, the
// same in JSON, debug text and binary.
TEST(PeristalticPump, MasterFlexCalibrationWireForms) {
  using hal_drivers::pump::peristaltic::masterflex::config::MioConfig;
  using kt_devices::pump::peristaltic::types::masterflex::config::MixedSignalConfig;
  // The cast compares only the calibration part inherited from MioConfig, leaving out the serial
  // number that the derived record adds.
  EXPECT_EQ(static_cast<const MioConfig&>(MixedSignalConfig{}), MioConfig{}) << "a new entry holds the defaults";
  EXPECT_EQ(MixedSignalConfig{}.masterflex_sn.view(), "XXXXXXXX");

  MixedSignalConfig c;
  c.masterflex_sn = *kt_protocol::Text<16>::from("SN-42");
  c.rx_adc_ml_min_value_high = 120.5f;
  c.tx_adc_write_value_low = 900.0f;
  // This field is set to a non-default value on purpose: if it leaked into the JSON, the debug
  // text or the binary form, the comparisons below would fail.
  c.rx_offset_adc = 3.0f;  // derived values travel in no form
  EXPECT_EQ(kit::to_json(c),
            R"({"masterflex_sn":"SN-42","rx_adc_ml_min_value_high":120.5,"rx_adc_ml_min_value_low":7.6,)"
            R"("rx_adc_read_value_high":3961.0,"rx_adc_read_value_low":986.0,"tx_adc_ml_min_value_high":150.0,)"
            R"("tx_adc_ml_min_value_low":0.0,"tx_adc_write_value_high":4000.0,"tx_adc_write_value_low":900.0})");
  EXPECT_EQ(debug(c),
            "MixedSignalConfig { masterflex_sn: \"SN-42\", rx_adc_ml_min_value_high: 120.5, "
            "rx_adc_ml_min_value_low: 7.6, rx_adc_read_value_high: 3961.0, rx_adc_read_value_low: 986.0, "
            "tx_adc_ml_min_value_high: 150.0, "
            "tx_adc_ml_min_value_low: 0.0, tx_adc_write_value_high: 4000.0, tx_adc_write_value_low: 900.0 }");
  // The serial number (count, bytes), then the eight points as little-endian f32.
  const std::vector<std::uint8_t> binary{5,   83, 78, 45, 52, 50, 0, 0,  241, 66, 51, 51, 243, 64, 0, 144, 119, 69, 0,
                                         128, 118, 68, 0, 0,  22, 67, 0,  0,  0,  0,  0,   0, 122, 69, 0,  0,  97, 68};
  // The expected length follows from the layout: one count byte, five characters and eight floats
  // of four bytes give 1 + 5 + 32 = 38 bytes. One more serialised field would shift or lengthen
  // this.
  EXPECT_EQ(kt_protocol::postcard::to_vec(c), binary);

  // The positional form depends on the declared order of the fields. Counting up from 1 to 8 gives
  // each calibration point a different value, so two swapped fields would show in the debug text.
  // Whole numbers are accepted where floats are stored.
  auto from_array = kit::from_json<MixedSignalConfig>(R"(["A",1,2,3,4,5,6,7,8])");
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_EQ(debug(*from_array),
            "MixedSignalConfig { masterflex_sn: \"A\", rx_adc_ml_min_value_high: 1.0, rx_adc_ml_min_value_low: 2.0, "
            "rx_adc_read_value_high: 3.0, rx_adc_read_value_low: 4.0, tx_adc_ml_min_value_high: 5.0, "
            "tx_adc_ml_min_value_low: 6.0, tx_adc_write_value_high: 7.0, tx_adc_write_value_low: 8.0 }");
  auto with_derived = kit::from_json<MixedSignalConfig>(
      R"({"masterflex_sn":"A","rx_adc_ml_min_value_high":1,"rx_adc_ml_min_value_low":2,"rx_adc_read_value_high":3,)"
      R"("rx_adc_read_value_low":4,"tx_adc_ml_min_value_high":5,"tx_adc_ml_min_value_low":6,)"
      R"("tx_adc_write_value_high":7,"tx_adc_write_value_low":8,"rx_offset_adc":9})");
  ASSERT_TRUE(with_derived) << with_derived.error().to_string();
  EXPECT_EQ(*with_derived, *from_array) << "a derived key is skipped like any unknown key";
  // When several keys are absent the error names the first one in field order. A short array
  // reports the length it found and the length it needs instead.
  EXPECT_EQ(kit::from_json<MixedSignalConfig>(R"({"masterflex_sn":"A"})").error().text(),
            "missing field `rx_adc_ml_min_value_high`");
  EXPECT_EQ(kit::from_json<MixedSignalConfig>(R"(["A",1,2])").error().text(),
            "invalid length 3, expected struct MixedSignalConfig with 9 elements");
}

TEST(PeristalticPump, SimulatedStartConvertsUnits) {
  // A start entry is [mode, status, rate units, rate, finite value, finite units]. The simulation
  // converts with 24 revolutions per mL and 200 steps per revolution: 48 rpm is 48 / 24 = 2
  // mL/min, and 4800 steps are 4800 / (24 * 200) = 1 mL. A finite time is multiplied by the rate:
  // 10 seconds at 6 mL/min give 6 * 10 / 60 = 1 mL, and 2 minutes give 12 mL.
  struct Case {
    const char* start;
    float ml_min;
    double ml_target;
    std::uint8_t mode;
  } cases[] = {
      {"[0,1,0,48,null,null]", 2.0f, 0.0, 0},
      {"[0,1,2,120000,null,null]", 2.0f, 0.0, 0},
      {"[0,1,4,120,null,null]", 2.0f, 0.0, 0},
      {"[0,2,1,1500,null,null]", 1.5f, 0.0, 0},
      {"[0,1,3,-4,null,null]", -4.0f, 0.0, 0},  // a PID output may reverse a pump
      {"[1,1,3,6,10,1]", 6.0f, 1.0, 1},
      {"[1,1,3,6,2,2]", 6.0f, 12.0, 1},
      {"[1,1,3,6,4800,0]", 6.0f, 1.0, 1},
      {"[1,1,3,6,720,3]", 6.0f, 720.0 / 360.0 / 24.0, 1},
      {"[1,1,3,6,2.5,4]", 6.0f, 2.5, 1},
      {"[1,1,3,6,250,5]", 6.0f, 0.25, 1},
  };
  for (const auto& c : cases) {
    auto p = sim_pump(1);
    auto r = act(p, std::string(R"({"device_id":0,"action":3,"command":{"commands":[)") + c.start + "]}}");
    ASSERT_TRUE(r) << c.start << ": " << r.error().to_string();
    // A simulated start is complete once the live values are set, so there is no frame to send,
    // and no request to publish the device either.
    EXPECT_FALSE(r->messages) << c.start;
    EXPECT_FALSE(r->publish_device) << c.start;
    const auto& l = p.inner.live[0];
    EXPECT_FLOAT_EQ(l.ml_min, c.ml_min) << c.start;
    EXPECT_NEAR(l.ml_target, c.ml_target, 1e-6) << c.start;
    EXPECT_EQ(l.mode, c.mode) << c.start;
    // The expected status is taken from the second element of the start entry itself, so the table
    // needs no column for it. It is the direction: 1 is clockwise, 2 counter-clockwise and 0
    // stopped.
    EXPECT_EQ(l.status, json(c.start).as_array()[1].as_uint()) << c.start;
  }
}

TEST(PeristalticPump, RefusedActions) {
  // An empty error text stands for an action code that the drive does not accept, where only the
  // start of the message is checked. Refusals depend on the drive: MasterFlex has no conversion
  // from rpm, steps or degrees, so it reports the offending unit number, while revolutions (6) on
  // a stepper or a simulated pump count as invalid finite parameters.
  struct Case {
    const char* name;
    int drive;  // 2 simulated, 1 MasterFlex, 0 stepper
    const char* action;
    const char* error;  // debug form of the common error
  } cases[] = {
      {"code 8 simulated", 2, R"({"device_id":1,"action":8,"command":{"commands":[null]}})",
       R"(Action(InvalidAction("Object {\"device_id\": Number(1), \"action\": Number(8), \"command\": Object {\"commands\": Array [Null]}}")))"},
      {"code 1", 0, R"({"device_id":1,"action":1,"command":null})", ""},
      {"code 6", 1, R"({"device_id":1,"action":6,"command":null})", ""},
      {"code 7", 2, R"({"device_id":1,"action":7,"command":null})", ""},
      {"code 9", 0, R"({"device_id":1,"action":9,"command":null})", ""},
      {"rpm on MasterFlex", 1, R"({"device_id":0,"action":3,"command":{"commands":[[0,1,0,48,null,null]]}})",
       "ProtocolDevice(Pump(NotAllowedRateUnits(0)))"},
      {"steps on MasterFlex", 1, R"({"device_id":0,"action":3,"command":{"commands":[[1,1,3,1,5,0]]}})",
       "ProtocolDevice(Pump(NotAllowedFiniteUnits(0)))"},
      {"degrees on MasterFlex", 1, R"({"device_id":0,"action":3,"command":{"commands":[[1,1,3,1,5,3]]}})",
       "ProtocolDevice(Pump(NotAllowedFiniteUnits(3)))"},
      {"finite without value", 2, R"({"device_id":0,"action":3,"command":{"commands":[[1,1,3,1,null,4]]}})",
       "ProtocolDevice(Pump(InvalidFiniteParams))"},
      {"revolutions simulated", 2, R"({"device_id":0,"action":3,"command":{"commands":[[1,1,3,1,5,6]]}})",
       "ProtocolDevice(Pump(InvalidFiniteParams))"},
      {"revolutions stepper", 0, R"({"device_id":0,"action":3,"command":{"commands":[[1,1,3,1,5,6]]}})",
       "ProtocolDevice(Pump(InvalidFiniteParams))"},
      {"revolutions MasterFlex", 1, R"({"device_id":0,"action":3,"command":{"commands":[[1,1,3,1,5,6]]}})",
       "ProtocolDevice(Pump(NotAllowedFiniteUnits(6)))"},
      {"mode 2", 2, R"({"device_id":0,"action":3,"command":{"commands":[[2,1,3,1,null,null]]}})",
       "ProtocolDevice(Pump(InvalidMode(2)))"},
      {"change speed units 7", 2, R"({"device_id":0,"action":5,"command":{"commands":[[7,1]]}})",
       "ProtocolDevice(Pump(InvalidRateUnits(7)))"},
  };
  for (const auto& c : cases) {
    // Drive 2 is paired with the Sim interface and the others with Can, so that the real drives go
    // through their frame-building path.
    auto p = Pump::make(1, c.drive == 2 ? Interface::Sim : Interface::Can, static_cast<std::int16_t>(c.drive));
    const auto before = p.to_value();
    auto r = act(p, c.action);
    ASSERT_FALSE(r) << c.name;
    if (*c.error) EXPECT_EQ(debug(r.error()), c.error) << c.name;
    else EXPECT_TRUE(r.error().to_string().starts_with("Invalid Action: ")) << c.name << ": " << r.error().to_string();
    // These single-channel refusals must leave nothing behind, so the whole serialised pump is
    // compared and not just the live values. Lists that run past the last channel behave
    // differently, as the test of simulated lists shows.
    EXPECT_EQ(p.to_value(), before) << c.name;
  }
}

// 1e300 is a valid double but far above the largest 32-bit float, about 3.4e38, so narrowing it
// would give infinity. The refusal has to come while the command is read: an infinite rate or
// volume that got into the live values would spoil later volume sums. A rate, a finite value and a
// negative rate are tried.
TEST(PeristalticPump, NonFiniteRatesAreRefusedByTheReader) {
  for (const char* action : {R"({"device_id":0,"action":3,"command":{"commands":[[0,1,3,1e300,null,null]]}})",
                             R"({"device_id":0,"action":3,"command":{"commands":[[1,1,3,1,1e300,4]]}})",
                             R"({"device_id":0,"action":5,"command":{"commands":[[3,-1e300]]}})"}) {
    for (int drive : {0, 2}) {
      auto p = Pump::make(1, drive == 2 ? Interface::Sim : Interface::Can, static_cast<std::int16_t>(drive));
      auto r = act(p, action);
      ASSERT_FALSE(r) << action;
      EXPECT_TRUE(r.error().to_string().starts_with("Invalid Action: ")) << action;
      EXPECT_NE(r.error().to_string().find("non-finite"), std::string::npos) << r.error().to_string();
      EXPECT_EQ(p.inner.live[0], Live{}) << action;
    }
  }
}

TEST(PeristalticPump, SimulatedListsStopAtTheLastChannel) {
  auto p = sim_pump(2);
  // Entries are applied in order, and the error comes when the list reaches index 2 of a
  // two-channel pump, even though that entry is null. The first two channels are already running
  // by then, so a failed result does not mean that nothing changed.
  auto r = act(p, R"({"device_id":0,"action":3,"command":{"commands":[[0,1,3,1,null,null],[0,2,3,2,null,null],null]}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid Index: 2");
  EXPECT_EQ(p.inner.live[0].status, 1);
  EXPECT_EQ(p.inner.live[1].status, 2);
  EXPECT_FLOAT_EQ(p.inner.live[1].ml_min, 2.0f);

  // A null entry skips its channel but still takes up a position: channel 0 is left alone, channel
  // 1 gets 7 mL/min, and the third entry ends the list with an error.
  r = act(p, R"({"device_id":0,"action":5,"command":{"commands":[null,[3,7],[3,9]]}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid Index: 2");
  EXPECT_FLOAT_EQ(p.inner.live[1].ml_min, 7.0f);
  EXPECT_EQ(p.inner.live[1].status, 2) << "change of speed keeps the status";

  // Stopping clears the status and the rate of channel 0, while the null keeps channel 1 running.
  // The error again arrives after the valid entries have taken effect.
  r = act(p, R"({"device_id":0,"action":4,"command":{"commands":[1,null,1]}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid Index: 2");
  EXPECT_EQ(p.inner.live[0].status, 0);
  EXPECT_FLOAT_EQ(p.inner.live[0].ml_min, 0.0f);
  EXPECT_EQ(p.inner.live[1].status, 2);

  ASSERT_TRUE(act(p, R"({"device_id":0,"action":4,"command":{"commands":[0,1]}})"));
  EXPECT_EQ(p.inner.live[1].status, 0);
}

TEST(PeristalticPump, SimulatedSetConfigAndUpdateRecord) {
  auto p = sim_pump(2);
  p.inner.live[0].ml_min = 3.0f;
  // The size in the base settings resizes the pump. Growing from 2 to 3 must keep the running
  // values of the old channels, give the new one default values, and lengthen the recording
  // settings along with the live list, since they are indexed by the same channel number.
  auto r = act(p, R"({"device_id":0,"action":0,"command":{"base":{"name":"feed","size":3},"stat":null,"config":null}})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->publish_device);
  EXPECT_EQ(p.base().name_string(), "feed");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p.inner.live[2], Live{});
  EXPECT_EQ(p.inner.recorded.size(), 3u);
  EXPECT_FLOAT_EQ(p.inner.live[0].ml_min, 3.0f);

  // Shrinking must cut the per-channel lists as well, so that none of them outlives its channel.
  ASSERT_TRUE(act(p, R"({"device_id":0,"action":0,"command":{"base":{"size":1},"stat":null,"config":null}})"));
  EXPECT_EQ(p.size(), 1u);
  EXPECT_EQ(p.inner.stat.size(), 1u);

  auto two = sim_pump(2);
  // Tubing settings are more lenient than start or stop lists: five entries for two channels are
  // accepted, and the surplus does not cause an error. A null entry leaves its channel at the old
  // values.
  ASSERT_TRUE(act(two, R"({"device_id":0,"action":0,"command":{"base":{},"stat":[[1,2,3],null,[4,5,6],[7,8,9],[1,1,1]],"config":null}})"));
  EXPECT_FLOAT_EQ(two.inner.stat[0].tubing_length_mm, 1.0f);
  EXPECT_FLOAT_EQ(two.inner.stat[0].max_ml_min, 3.0f);
  EXPECT_FLOAT_EQ(two.inner.stat[1].tubing_length_mm, 0.0f);

  // Without a record key the action succeeds and asks for the device to be published, but it does
  // not switch recording on. With record set to true, the flag reaches the individual values of
  // the channels.
  r = act(two, R"({"device_id":0,"action":2,"command":null})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->publish_device);
  EXPECT_FALSE(two.inner.recorded[0].ml_done.record);
  ASSERT_TRUE(act(two, R"({"device_id":0,"action":2,"record":true})"));
  EXPECT_TRUE(two.inner.recorded[1].mode.record);
  two.update_recordable(false);
  EXPECT_FALSE(two.inner.recorded[1].status.record);
}

// ---- real drives: frames ---------------------------------------------------------------

TEST(PeristalticPump, RealDriveFrames) {
  using Start = proto::pump::start::Command;
  using Stop = proto::pump::stop::Command;
  using Speed = proto::pump::change_speed::Command;
  // The id 9 differs from the default 0, so a frame built with a forgotten or default id would not
  // match.
  auto stepper = [] {
    auto p = Pump::make(2, Interface::Can, 0);
    p.inner.base.device_id = 9;
    return p;
  };
  auto masterflex = [] {
    auto p = Pump::make(2, Interface::Can, 1);
    p.inner.base.device_id = 9;
    return p;
  };
  namespace mf = proto::types::pump::peristaltic::masterflex;
  namespace ks = proto::types::pump::peristaltic::kestrane;
  // The drives treat long lists differently. A stepper cuts stop and speed lists to its two
  // channels, so [1,null,1,1] is sent as two entries, while MasterFlex sends the four unchanged.
  // Action 8 also depends on the drive: it becomes a frequency calculation on a stepper, where
  // three entries pass uncut, and a calibration step on MasterFlex.
  struct Case {
    const char* name;
    Pump pump;
    const char* action;
    std::vector<std::uint8_t> frame;
  } cases[] = {
      {"stepper start", stepper(), R"({"device_id":9,"action":3,"command":{"commands":[[0,1,0,48,null,null]]}})",
       model_test::frame_bytes(9, codes::kStart, proto::pump::start::Commands{Start{0, 1, 0, 48.0f, {}, {}}})},
      {"stepper stop cut to two", stepper(), R"({"device_id":9,"action":4,"command":{"commands":[1,null,1,1]}})",
       model_test::frame_bytes(9, codes::kStop, proto::pump::stop::Commands{Stop{1}, std::nullopt})},
      {"masterflex stop uncut", masterflex(), R"({"device_id":9,"action":4,"command":{"commands":[1,null,1,1]}})",
       model_test::frame_bytes(9, codes::kStop, proto::pump::stop::Commands{Stop{1}, std::nullopt, Stop{1}, Stop{1}})},
      {"stepper change speed", stepper(), R"({"device_id":9,"action":5,"command":{"commands":[null,[3,2.5],[3,1]]}})",
       model_test::frame_bytes(9, codes::kChangeSpeed, proto::pump::change_speed::Commands{std::nullopt, Speed{3, 2.5f}})},
      {"masterflex change speed", masterflex(), R"({"device_id":9,"action":5,"command":{"commands":[[4,60]]}})",
       model_test::frame_bytes(9, codes::kChangeSpeed, proto::pump::change_speed::Commands{Speed{4, 60.0f}})},
      {"masterflex start", masterflex(), R"({"device_id":9,"action":3,"command":{"commands":[[1,2,3,6,30,1]]}})",
       model_test::frame_bytes(9, codes::kStart, proto::pump::start::Commands{Start{1, 2, 3, 6.0f, 30.0f, 1}})},
      {"stepper calc frequency uncut", stepper(), R"({"device_id":9,"action":8,"command":{"commands":[1,2,3]}})",
       model_test::frame_bytes(9, codes::kCalcFrequency,
                               ks::calc_frequency::Commands{ks::calc_frequency::Command{1}, ks::calc_frequency::Command{2},
                                                            ks::calc_frequency::Command{3}})},
      {"masterflex calibration", masterflex(),
       R"({"device_id":9,"action":8,"command":{"commands":[{"point":1,"step":2,"ml_min":3.5},null]}})",
       model_test::frame_bytes(9, codes::kSetCalibration,
                               mf::set_calibration::Commands{mf::set_calibration::Command{1, 2, 3.5f}, std::nullopt})},
      {"stepper set config", stepper(),
       R"({"device_id":9,"action":0,"command":{"base":{"name":"p"},"stat":[[1,null,3]],"config":[[24,null,2]]}})",
       model_test::frame_bytes(9, codes::kSetConfig,
                               ks::set_config::Commands{*kt_protocol::Text<32>::from("p"),
                                                        {proto::pump::peristaltic::stat::Command{1.0f, {}, 3.0f}},
                                                        {ks::scaling::Command{24.0f, {}, 2.0f}}})},
      {"masterflex set config", masterflex(),
       R"({"device_id":9,"action":0,"command":{"base":{},"stat":[],"config":[{"masterflex_sn":"SN1"}]}})",
       [] {
         // Only the serial number is given, so the other fields of the command stay at their
         // defaults. The frame must therefore match a partial command and must not carry the
         // pump's current calibration.
         mf::scaling::Command s;
         s.masterflex_sn = *kt_protocol::Text<16>::from("SN1");
         return model_test::frame_bytes(9, codes::kSetConfig, mf::set_config::Commands{std::nullopt, {}, {s}});
       }()},
  };
  for (auto& c : cases) {
    // The set-config cases would change the tubing settings if the action were applied locally.
    // Keeping a copy shows that sending alone leaves them untouched.
    const auto before_stat = c.pump.inner.stat;
    auto r = act(c.pump, c.action);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_FALSE(r->publish_device) << c.name;
    // One action gives one frame, however many channels it addresses, because the channel list
    // travels inside the payload.
    ASSERT_TRUE(r->messages && r->messages->size() == 1) << c.name;
    EXPECT_EQ(model_test::bytes(r->messages->front()), c.frame) << c.name;
    EXPECT_EQ(c.pump.inner.stat, before_stat) << c.name << ": settings change with the reply only";
  }
}

TEST(PeristalticPump, RealStartSetsModeAndTargetOnly) {
  auto p = Pump::make(1, Interface::Can, 0);
  // The target is worked out on the host: 9600 steps / (24 * 200) = 2 mL. Status and rate stay at
  // zero because they are measured values, filled in from the board's status reply.
  ASSERT_TRUE(act(p, R"({"device_id":0,"action":3,"command":{"commands":[[1,1,0,48,9600,0]]}})"));
  EXPECT_EQ(p.inner.live[0].mode, 1);
  EXPECT_NEAR(p.inner.live[0].ml_target, 2.0, 1e-6);
  EXPECT_EQ(p.inner.live[0].status, 0);
  EXPECT_FLOAT_EQ(p.inner.live[0].ml_min, 0.0f);

  auto rs232 = Pump::make(1, Interface::Can, 0);
  // The configuration is overwritten in place to get a MasterFlex with an Rs232 entry. Motion
  // commands then fail with Invalid Config, while switching recording on and receiving a status
  // frame still succeed.
  ASSERT_TRUE(kit::read(json(R"({"type":1,"config":{"type":1,"config":{"protocol":0,"data":[null]}}})"),
                        rs232.inner.config));
  auto r = act(rs232, R"({"device_id":0,"action":4,"command":{"commands":[1]}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid Config");
  EXPECT_TRUE(act(rs232, R"({"device_id":0,"action":2,"record":true})"));
  EXPECT_TRUE(rs232.update(model_test::reply(0, codes::kStatus, proto::pump::status::Commands{})));
}

// ---- simulation --------------------------------------------------------------------------

TEST(PeristalticPump, SimulatedTicks) {
  auto p = sim_pump(2);
  // 6 mL/min is 0.1 mL per second, so the tick at 6000 ms adds 0.1 mL, and three more ticks 100 ms
  // apart add 0.01 mL each, giving 0.13 mL. Volume depends on the time between ticks and not on
  // their number.
  ASSERT_TRUE(act(p, R"({"device_id":0,"action":3,"command":{"commands":[[0,1,3,6,null,null]]}})"));
  ASSERT_TRUE(p.update(tick_at(5000)));
  EXPECT_DOUBLE_EQ(p.inner.live[0].ml_done, 0.0) << "the first tick only starts the clock";
  ASSERT_TRUE(p.update(tick_at(6000)));
  EXPECT_NEAR(p.inner.live[0].ml_done, 0.1, 1e-6);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(p.update(tick_at(6000 + 100 * i)));
  EXPECT_NEAR(p.inner.live[0].ml_done, 0.13, 1e-6);
  EXPECT_FALSE(p.inner.emulated[1].ticker) << "a stopped channel is not touched";
  // The frame carries a status that differs from the simulated one. The call succeeds, but no
  // command code comes back, so a caller can tell that the frame was not used.
  auto r = p.update(model_test::reply(0, codes::kStatus, proto::pump::status::Commands{{1.0, 1.0f, 1}}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->command) << "a simulated pump ignores frames";
}

TEST(PeristalticPump, SimulatedFiniteRunEndsByItself) {
  auto p = sim_pump(1);
  ASSERT_TRUE(act(p, R"({"device_id":0,"action":3,"command":{"commands":[[1,1,3,6,0.25,4]]}})"));
  // At 0.1 mL per one-second tick the sums are 0, 0.1, 0.2 and 0.3. The last one passes the 0.25
  // mL target, so the run stops and the reported volume is held at 0.25.
  const double expected[] = {0.0, 0.1, 0.2, 0.25};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(p.update(tick_at(1000 * i)));
    EXPECT_NEAR(p.inner.live[0].ml_done, expected[i], 1e-6) << "tick " << i;
    EXPECT_EQ(p.inner.live[0].status, i < 3 ? 1 : 0) << "tick " << i;
  }
  EXPECT_DOUBLE_EQ(p.inner.live[0].ml_target, 0.0);
  EXPECT_FLOAT_EQ(p.inner.live[0].ml_min, 0.0f);
  // The internal running sum keeps the unclamped 0.3 mL, while the live value shows the target.
  // The two therefore differ after a finite run has ended.
  EXPECT_NEAR(p.inner.emulated[0].ml_done_cache, 0.3f, 1e-6);

  // A target reached exactly keeps the run going until it is passed.
  auto q = sim_pump(1);
  // 60 mL/min is 1 mL per second, so the sum is exactly the 1 mL target at 1000 ms. The run ends
  // one millisecond later, which shows that the test is for greater than the target, not for
  // equal.
  ASSERT_TRUE(act(q, R"({"device_id":0,"action":3,"command":{"commands":[[1,1,3,60,1,4]]}})"));
  ASSERT_TRUE(q.update(tick_at(0)));
  ASSERT_TRUE(q.update(tick_at(1000)));
  EXPECT_EQ(q.inner.live[0].status, 1);
  EXPECT_FLOAT_EQ(q.inner.emulated[0].ml_done_cache, 1.0f);
  ASSERT_TRUE(q.update(tick_at(1001)));
  EXPECT_EQ(q.inner.live[0].status, 0);
}

// ---- board replies -------------------------------------------------------------------------

TEST(PeristalticPump, BoardReplies) {
  namespace ks = proto::types::pump::peristaltic::kestrane;
  namespace mf = proto::types::pump::peristaltic::masterflex;

  auto m = Pump::make(2, Interface::Can, 1);
  // A real drive expects a frame in its update, so a bare clock tick is a protocol error here,
  // although it is what drives a simulated pump.
  auto r = m.update(common::interface::InterfaceMessage::tick());
  ASSERT_FALSE(r);
  EXPECT_EQ(debug(r.error()), "Protocol(Parsing(MissingAll))");

  // Three status entries arrive for two channels. The first two are stored before the third fails
  // with its index, so live values may have moved even when an update returns an error.
  r = m.update(model_test::reply(0, codes::kStatus,
                                 proto::pump::status::Commands{{1.5, 2.0f, 1}, {2.5, 3.0f, 2}, {9.0, 9.0f, 1}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid Index: 2");
  EXPECT_DOUBLE_EQ(m.inner.live[1].ml_done, 2.5);
  EXPECT_FLOAT_EQ(m.inner.live[1].ml_min, 3.0f);
  EXPECT_EQ(m.inner.live[1].status, 2);

  r = m.update(model_test::reply(0, codes::kStatus, proto::pump::status::Commands{{4.0, 1.0f, 0}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, codes::kStatus);
  EXPECT_FALSE(r->publish_device);
  EXPECT_DOUBLE_EQ(m.inner.live[0].ml_done, 4.0);

  mf::scaling::Command cal;
  cal.masterflex_sn = *kt_protocol::Text<16>::from("SN9");
  cal.tx_adc_write_value_high = 3000.0f;
  // Unlike a status list, a calibration list longer than the pump is accepted: three entries for
  // two channels raise no error. The reply is the point where the name, tubing and calibration
  // change, and it asks for the device to be published.
  r = m.update(model_test::reply(
      0, codes::kSetConfig,
      mf::set_config::Commands{*kt_protocol::Text<32>::from("mf"),
                               {proto::pump::peristaltic::stat::Command{5.0f, {}, {}}},
                               {cal, cal, cal}}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->command, codes::kSetConfig);
  EXPECT_TRUE(r->publish_device);
  EXPECT_EQ(m.base().name_string(), "mf");
  EXPECT_FLOAT_EQ(m.inner.stat[0].tubing_length_mm, 5.0f);
  const auto& entries = *m.inner.config.masterflex()->mixed_signal();
  EXPECT_EQ(entries[1].masterflex_sn.view(), "SN9");
  EXPECT_FLOAT_EQ(entries[1].tx_adc_write_value_high, 3000.0f);
  // The low write value was not set in the reply, so the default 1000 must survive next to the new
  // high value of 3000. Replies are merged field by field.
  EXPECT_FLOAT_EQ(entries[1].tx_adc_write_value_low, 1000.0f);

  // A settings list too long renames the pump first, then stops.
  r = m.update(model_test::reply(0, codes::kSetConfig,
                                 mf::set_config::Commands{*kt_protocol::Text<32>::from("long"),
                                                          {std::nullopt, std::nullopt, std::nullopt},
                                                          {}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid Index: 2");
  EXPECT_EQ(m.base().name_string(), "long");

  // An empty frame with this code succeeds and the code is handed back to the caller. Since 258
  // does not fit in eight bits, the check would also catch a code narrowed to one byte.
  r = m.update(model_test::reply(0, 258, proto::pump::stop::Commands{}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, 258);

  // Undecodable payload: the pump is unchanged.
  const auto before = m.to_value();
  // A single byte 5 is sent where a list is expected. Postcard reads it as a count of five
  // entries, and then finds no data for them.
  r = m.update(model_test::reply(0, codes::kStatus, std::uint8_t{5}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(debug(r.error()).starts_with("Protocol(PayloadCodec(")) << debug(r.error());
  EXPECT_EQ(m.to_value(), before);

  auto s = Pump::make(1, Interface::Can, 0);
  // A stepper reports rpm and steps, which the host converts with the channel's own calibration:
  // 48 / 24 = 2 mL/min and 9600 / (24 * 200) = 2 mL.
  r = s.update(model_test::reply(0, codes::kStatus, ks::status::Commands{{48.0f, 9600, 1}}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FLOAT_EQ(s.inner.live[0].ml_min, 2.0f);
  EXPECT_DOUBLE_EQ(s.inner.live[0].ml_done, 2.0);
  EXPECT_EQ(s.inner.live[0].status, 1);

  r = s.update(model_test::reply(0, codes::kSetConfig,
                                 ks::set_config::Commands{std::nullopt, {}, {ks::scaling::Command{12.0f, {}, 9.0f}}}));
  ASSERT_TRUE(r);
  EXPECT_FLOAT_EQ(s.inner.config.kestrane()->stepper_motor()[0].rev_per_ml, 12.0f);
  // The empty second field means no change, so the 200 steps per revolution stay while the
  // revolutions per mL go from 24 to 12. Later conversions for this pump use the new figure.
  EXPECT_FLOAT_EQ(s.inner.config.kestrane()->stepper_motor()[0].steps_per_rev, 200.0f);

  // Echoes of a start and a stop.
  r = s.update(model_test::reply(0, codes::kStart,
                                 proto::pump::start::Commands{proto::pump::start::Command{1, 1, 3, 6.0f, 2.0f, 4}}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->command, codes::kStart);
  EXPECT_EQ(s.inner.live[0].mode, 1);
  EXPECT_DOUBLE_EQ(s.inner.live[0].ml_target, 2.0);
  // The second entry is null but still lies past the only channel, so it counts as an invalid
  // index.
  r = s.update(model_test::reply(0, codes::kStop, proto::pump::stop::Commands{proto::pump::stop::Command{1}, std::nullopt}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid Index: 1");

  // No geometry for a reported channel.
  auto g = Pump::make(2, Interface::Can, 0);
  // This breaks the rule of one calibration entry per channel. Channel 0 still converts, 24 / 24 =
  // 1 mL/min, and is stored. Channel 1 exists but has nothing to convert with, so the error
  // concerns its parameters and not its index.
  g.inner.config.kestrane()->stepper_motor().resize(1);
  r = g.update(model_test::reply(0, codes::kStatus, ks::status::Commands{{24.0f, 0, 1}, {24.0f, 0, 1}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(debug(r.error()), "ProtocolDevice(Pump(InvalidFiniteParams))");
  EXPECT_FLOAT_EQ(g.inner.live[0].ml_min, 1.0f);
}

TEST(PeristalticPump, RecordableStreamAndLiveValues) {
  auto p = sim_pump(2);
  auto stream = p.to_recordable_stream(10);
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->has_data()) << "recording is off";
  // A value is recorded only with its flag on. The default kind is OnChange, so the kind is
  // switched to everytime to get a point from unchanged values too.
  for (auto& set : p.inner.recorded) {
    set.ml_done.kind = set.ml_min.kind = set.status.kind = set.mode.kind =
        kt_types::recordable::RecordableType::everytime();
  }
  p.update_recordable(true);
  p.inner.live[1].status = 2;
  p.inner.live[1].ml_min = 1.5f;
  stream = p.to_recordable_stream(10);
  ASSERT_TRUE(stream);
  // A stream key is the value's short name followed by the channel number, and the entry holds the
  // time and the value. Status is written as d here, unlike the s of the live JSON, so d1 is
  // [10,2] for channel 1 with status 2.
  EXPECT_EQ(stream->to_json()->dump_ordered(),
            R"({"d0":[10,0],"d1":[10,2],"m0":[10,0],"m1":[10,0],"md0":[10,0.0],"md1":[10,0.0],"mm0":[10,0.0],"mm1":[10,1.5]})");

  // The accessor carries the wanted units and the second argument picks the channel. Unit 1
  // multiplies the stored 1.5 mL/min by 1000, giving 1500, and unit 3 returns it as stored.
  dev::Accessor rate{dev::AccessorVariant::PumpRate, std::uint8_t{1}};
  EXPECT_DOUBLE_EQ(*p.get_live(rate, 1), 1500.0);
  rate.units = 2;
  EXPECT_DOUBLE_EQ(*p.get_live(rate, 1), 1.5 * 16.6667);
  rate.units = 3;
  EXPECT_DOUBLE_EQ(*p.get_live(rate, 1), 1.5);
  rate.units = 4;
  EXPECT_DOUBLE_EQ(*p.get_live(rate, 1), 1.5 / 60);
  rate.units = 0;
  EXPECT_FALSE(p.get_live(rate, 1));
  EXPECT_FALSE(p.get_live(rate, 3));
  // The direction is the status number as a floating-point value, so 0.0 means stopped; the device
  // list test relies on this to see the end of a run. An accessor that a pump does not have, such
  // as pH, gives no value.
  EXPECT_EQ(p.get_live({dev::AccessorVariant::PumpDirection, std::nullopt}, 1), 2.0);
  EXPECT_FALSE(p.get_live({dev::AccessorVariant::Ph, std::nullopt}, 1));
}

// A pump records tick after tick into the stream list of its previous update: each
// update's event holds exactly the points of that moment, none left from before.
TEST(PeristalticPump, EachUpdateSendsOnlyItsOwnPoints) {
  auto p = sim_pump(2);
  p.assign_id(7, UserId::user(1), std::nullopt, std::nullopt);
  for (auto& set : p.inner.recorded) {
    set.ml_done.kind = set.ml_min.kind = set.status.kind = set.mode.kind =
        kt_types::recordable::RecordableType::everytime();
  }
  p.inner.live[1].status = 2;
  p.inner.live[1].ml_min = 1.5f;
  struct Step {
    const char* name;
    bool record0, record1;
    std::int64_t now_ms;
    const char* sent;  // the event's entry, or nullptr for no event
  };
  // The steps move from both channels to one, to none and back. A leftover point from an earlier
  // step would show up as an extra key or an old time in the sent text.
  const Step steps[] = {
      {"both channels", true, true, 10,
       R"({"d0":[10,0],"d1":[10,2],"m0":[10,0],"m1":[10,0],"md0":[10,0.0],"md1":[10,0.0],"mm0":[10,0.0],"mm1":[10,1.5]})"},
      {"channel 1 only", false, true, 20, R"({"d1":[20,2],"m1":[20,0],"md1":[20,0.0],"mm1":[20,1.5]})"},
      {"nothing recorded", false, false, 30, nullptr},
      {"channel 0 only", true, false, 40, R"({"d0":[40,0],"m0":[40,0],"md0":[40,0.0],"mm0":[40,0.0]})"},
      {"both again", true, true, 50,
       R"({"d0":[50,0],"d1":[50,2],"m0":[50,0],"m1":[50,0],"md0":[50,0.0],"md1":[50,0.0],"mm0":[50,0.0],"mm1":[50,1.5]})"},
  };
  kt_events::events::GlobalChannels bus(16);
  for (const auto& step : steps) {
    kt_types::recordable::set_record(p.inner.recorded[0], step.record0);
    kt_types::recordable::set_record(p.inner.recorded[1], step.record1);
    // The tick time stays at 5000 in each step, so no simulated time passes and the volumes stay
    // at 0.0, although channel 1 is running. The time in the points comes from now_ms, not from
    // the tick.
    ASSERT_TRUE(p.update_and_record(tick_at(5000), step.now_ms, bus.tx)) << step.name;
    auto got = bus.rx.try_recv();
    // With recording off for both channels, the update must send no event at all, not an event
    // with empty data.
    if (step.sent == nullptr) {
      EXPECT_FALSE(got.has_value()) << step.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << step.name;
    const auto* updated = (*got)->get_if<kt_events::events::DeviceRecordableUpdated>();
    ASSERT_NE(updated, nullptr) << step.name;
    EXPECT_EQ(kit::debug(updated->value.user_id), kit::debug(UserId::user(1))) << step.name;
    EXPECT_EQ(updated->value.device_id, 7) << step.name;
    ASSERT_EQ(updated->value.data.size(), 1u) << step.name;
    EXPECT_EQ(updated->value.data.at(7).dump(), step.sent) << step.name;
    // The event data is a map from device id to stream. The numeric id 7 becomes the text key "7"
    // in JSON.
    EXPECT_EQ(kit::to_value(updated->value.data).dump(), std::string(R"({"7":)") + step.sent + "}") << step.name;
    EXPECT_FALSE(bus.rx.try_recv().has_value()) << step.name << ": one event per update";
  }
}

// ---- emergency stop and resume --------------------------------------------------------------

TEST(PeristalticPump, EmergencyStopAndResume) {
  auto p = sim_pump(2);
  // An assigned user is needed for the stop to clear the live values. A pump left with the default
  // Lab user keeps them, as the next test shows.
  p.inner.base.user_id = UserId::user(4);
  p.inner.base.device_id = 7;
  p.inner.base.set_name("feed");
  // Before a stop there is no snapshot, so there is nothing to offer and a resume gives an empty
  // list, even when channels are selected.
  EXPECT_FALSE(p.get_eresume_actions());
  EXPECT_TRUE(p.do_eresume_actions(dev::ResumeSelection{true, true}).empty());

  ASSERT_TRUE(act(p, R"({"device_id":7,"action":3,"command":{"commands":[[0,1,3,5,null,null]]}})"));
  p.estop();
  EXPECT_EQ(p.inner.live[0].status, 0);
  EXPECT_FLOAT_EQ(p.inner.live[0].ml_min, 0.0f);
  EXPECT_EQ(p.inner.live[0].mode, 0);
  auto q = p.get_eresume_actions();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "feed");
  EXPECT_EQ(q->device_id, 7);
  EXPECT_EQ(q->messages, (std::vector<std::string>{"Pump 0: Resume continuous clockwise operation at 5 mL/min.",
                                                   "Pump 1: No action."}));
  EXPECT_EQ(q->actions, (std::vector<std::uint8_t>{1, 0}));

  // A second stop keeps the first snapshot.
  ASSERT_TRUE(act(p, R"({"device_id":7,"action":3,"command":{"commands":[null,[0,2,3,9,null,null]]}})"));
  p.estop();
  EXPECT_EQ(p.get_eresume_actions()->messages[1], "Pump 1: No action.");

  // The selection holds one flag per channel, and the result is a single start action for the
  // whole pump. A selected channel that was idle gets a start entry with status 0 and rate 0.0,
  // while a channel that was not selected gets null and is left alone.
  auto actions = p.do_eresume_actions(dev::ResumeSelection{true, true});
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].dump_ordered(),
            R"({"device_id":7,"action":3,"record":null,"command":{"commands":[[0,1,3,5.0,null,null],[0,0,3,0.0,null,null]]}})");
  actions = p.do_eresume_actions(dev::ResumeSelection{false, false});
  EXPECT_EQ(actions[0].dump_ordered(), R"({"device_id":7,"action":3,"record":null,"command":{"commands":[null,null]}})");

  // Channels added after the stop have nothing to resume.
  ASSERT_TRUE(act(p, R"({"device_id":7,"action":0,"command":{"base":{"size":3}}})"));
  q = p.get_eresume_actions();
  EXPECT_EQ(q->messages.back(), "Pump 2: No action.");
  EXPECT_EQ(q->actions, (std::vector<std::uint8_t>{1, 0, 0}));
  actions = p.do_eresume_actions(dev::ResumeSelection{true, true, true});
  EXPECT_EQ(actions[0].as_object()[3].second.dump_ordered(),
            R"({"commands":[[0,1,3,5.0,null,null],[0,0,3,0.0,null,null],null]})");

  // Clearing the cache is what allows a later stop to take a new snapshot, since a stop while one
  // is held keeps the old one.
  p.clear_cache();
  EXPECT_FALSE(p.get_eresume_actions());
  EXPECT_TRUE(p.do_eresume_actions(dev::ResumeSelection{true}).empty());
}

TEST(PeristalticPump, FiniteResumeAndLabPumps) {
  auto p = sim_pump(1);
  p.inner.base.user_id = UserId::user(1);
  // The fields are target, volume done, rate, status and mode. This is a finite counter-clockwise
  // run with 10 - 3.75 = 6.25 mL left, and that remainder is what the resume asks for, in mL (unit
  // 4).
  p.inner.live[0] = Live{10.0, 3.75, 2.5f, 2, 1};
  p.estop();
  EXPECT_EQ(p.get_eresume_actions()->messages[0],
            "Pump 0: Resume finite counter-clockwise operation at 2.5 mL/min for 6.2500 mL.");
  auto actions = p.do_eresume_actions(dev::ResumeSelection{true});
  EXPECT_EQ(actions[0].as_object()[3].second.dump_ordered(), R"({"commands":[[1,2,3,2.5,6.25,4]]})");

  // The resume action restarts the pump for the remaining volume.
  auto r = p.handle_action(actions[0], 0);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(p.inner.live[0].status, 2);
  EXPECT_DOUBLE_EQ(p.inner.live[0].ml_target, 6.25);

  // No user is assigned here. The stop still sets the cached flag, so a snapshot exists while the
  // live values keep running.
  auto lab = sim_pump(1);
  lab.inner.live[0] = Live{0.0, 1.0, 5.0f, 1, 0};
  lab.estop();
  EXPECT_EQ(lab.inner.live[0].status, 1) << "a Lab pump keeps its live state";
  EXPECT_TRUE(lab.inner.cached);
}

// ---- in a device list --------------------------------------------------------------------

TEST(PeristalticPump, RunsForAVolumeInADeviceListAndStops) {
  dev::DeviceList list;
  kt_events::events::AddDeviceMessage m;
  m.user_id = UserId::user(2);
  // One channel with variant 2 gives a simulated pump. The add must also replace the empty name
  // with one built from the type and the new id.
  m.mapping = {common::device::kinds::Type::PeristalticPump, 1, 2};
  auto id = kt_devices::add_device(list, m);
  ASSERT_TRUE(id) << id.error().to_string();
  {
    auto g = list.get(*id);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->base().name_string(), "peristaltic_pump_00000" + std::to_string(*id));
  }
  // Rate unit 4 is divided by 60, so 60 becomes 1 mL/min, and the target is 0.5 mL. The id has to
  // be the one the list assigned, because it is how the action finds its pump.
  const std::string start = R"({"device_id":)" + std::to_string(*id) +
                            R"(,"action":3,"record":null,"command":{"commands":[[1,1,4,60,0.5,4]]}})";
  auto sent = kt_devices::json_to_interface_message(json(start), list);
  ASSERT_TRUE(sent) << sent.error().to_string();

  // One tick every 100 ms at 1 mL/min: 0.5 mL is passed after 30 s.
  std::int64_t t = 0;
  int ticks = 0;
  // The limit of 1000 ticks makes a run that does not stop fail at the count below instead of
  // looping forever. The pump is fetched again in each pass, so access to it ends before the next
  // pass.
  for (; ticks < 1000; ++ticks, t += 100) {
    auto g = list.get_mut(*id);
    ASSERT_TRUE(g);
    ASSERT_TRUE(g->update(tick_at(t)));
    if (g->get_live({dev::AccessorVariant::PumpDirection, std::nullopt}, 0) == 0.0) break;
  }
  // The tick at 0 ms starts the clock, and the one at 30000 ms, with ticks at 300, brings the sum
  // to the target. The target must be passed, so the run ends one tick later, at 301.
  EXPECT_EQ(ticks, 301);
  auto g = list.get(*id);
  const auto* pump = dev::device_cast<Pump>(g.get());
  ASSERT_NE(pump, nullptr);
  // An exact comparison works because the volume is set to the target at the end of the run; the
  // raw sum would lie slightly above 0.5.
  EXPECT_DOUBLE_EQ(pump->inner.live[0].ml_done, 0.5);
  EXPECT_FLOAT_EQ(pump->inner.live[0].ml_min, 0.0f);
}

}  // namespace
