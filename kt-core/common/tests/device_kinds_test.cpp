/*
 * Pins the number, text, debug and JSON forms of the device kinds, and the routes that turn
 * outside input into a DeviceMapping. One table covers the kinds in both directions, from kind to
 * name and back again. The mapping tests then start from a legacy code, a kind name or a
 * create-device message and compare the kind and its two counts. Lookup by code or name falls back
 * to Unknown with zero counts, while a create-device message with a bad driver returns an error.
 * The last test reads a channel count from JSON, where too large a number is refused instead of
 * capped.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/device/kinds.hpp"
#include "kit/serde.hpp"

namespace {

using common::device::kinds::ChannelCount;
using common::device::kinds::CreationDefault;
using common::device::kinds::DeviceMapping;
using common::device::kinds::Type;
namespace kinds = common::device::kinds;
namespace v1 = common::device::kinds::v1;

// One row ties an enumerator to the three forms that must stay stable: its number, its snake_case
// name and its debug name. The expected values are written out by hand, so renaming or renumbering
// a kind shows up as a failed comparison.
struct KindCase {
  Type kind;
  int code;
  const char* name;
  const char* debug;
};

// The codes run without a gap from -3 to 27, which makes 31 rows. A new kind needs a row here as
// well as its enumerator.
constexpr KindCase kKinds[] = {
    {Type::VirtualDevice, -3, "virtual_device", "VirtualDevice"},
    {Type::TestDevice, -2, "test_device", "TestDevice"},
    {Type::Unknown, -1, "unknown", "Unknown"},
    {Type::PeristalticPump, 0, "peristaltic_pump", "PeristalticPump"},
    {Type::SyringePump, 1, "syringe_pump", "SyringePump"},
    {Type::DiaphragmPump, 2, "diaphragm_pump", "DiaphragmPump"},
    {Type::PistonPump, 3, "piston_pump", "PistonPump"},
    {Type::SolenoidValve, 4, "solenoid_valve", "SolenoidValve"},
    {Type::RotaryValve, 5, "rotary_valve", "RotaryValve"},
    {Type::PinchValve, 6, "pinch_valve", "PinchValve"},
    {Type::TemperatureProbe, 7, "temperature_probe", "TemperatureProbe"},
    {Type::PhProbe, 8, "ph_probe", "PhProbe"},
    {Type::OpticalDensity, 9, "optical_density", "OpticalDensity"},
    {Type::Mixer, 10, "mixer", "Mixer"},
    {Type::CartesianRobot, 11, "cartesian_robot", "CartesianRobot"},
    {Type::ScadaRobot, 12, "scada_robot", "ScadaRobot"},
    {Type::CollaborativeRobot, 13, "collaborative_robot", "CollaborativeRobot"},
    {Type::Led, 14, "led", "Led"},
    {Type::DissolvedOxygen, 15, "dissolved_oxygen", "DissolvedOxygen"},
    {Type::MassFlowMeter, 16, "mass_flow_meter", "MassFlowMeter"},
    {Type::MassFlowController, 17, "mass_flow_controller", "MassFlowController"},
    {Type::PressureController, 18, "pressure_controller", "PressureController"},
    {Type::PressureTransducer, 19, "pressure_transducer", "PressureTransducer"},
    {Type::Balance, 20, "balance", "Balance"},
    {Type::LoadCell, 21, "load_cell", "LoadCell"},
    {Type::StepperMotor, 22, "stepper_motor", "StepperMotor"},
    {Type::ServoMotor, 23, "servo_motor", "ServoMotor"},
    {Type::BrushlessMotor, 24, "brushless_motor", "BrushlessMotor"},
    {Type::Solenoid, 25, "solenoid", "Solenoid"},
    {Type::Button, 26, "button", "Button"},
    {Type::Switch, 27, "switch", "Switch"},
};

TEST(DeviceKinds, EveryKindHasItsCodeNameAndDebugNameBothWays) {
  // Stops the build when the number of rows and the number of kinds differ, so a kind cannot be
  // added without being checked below.
  static_assert(std::size(kKinds) == kinds::kTypeCount);
  for (const auto& c : kKinds) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(c.kind), c.code);
    EXPECT_EQ(kinds::as_str(c.kind), c.name);
    // The limit is exact: "mass_flow_controller" has 20 characters, so a longer kind name would
    // fail here.
    EXPECT_LE(kinds::as_str(c.kind).size(), 20u);
    EXPECT_EQ(kit::debug(c.kind), c.debug);
    auto back = kinds::try_from(c.name);
    // The assertion comes before the dereference because reading the value of a failed lookup is
    // undefined.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.kind);
    // JSON: the 16 bits of the code as unsigned (-3..-1 are 65533..65535).
    EXPECT_EQ(kit::to_value(c.kind).dump(), std::to_string(static_cast<std::uint16_t>(c.code)));
  }
  // Literal numbers back up the loop, whose expected side uses a cast of its own. The code -3
  // becomes 65536 - 3 = 65533, while a code of zero or more, such as 20, is written unchanged.
  EXPECT_EQ(kit::to_value(Type::VirtualDevice).dump(), "65533");
  EXPECT_EQ(kit::to_value(Type::TestDevice).dump(), "65534");
  EXPECT_EQ(kit::to_value(Type::Unknown).dump(), "65535");
  EXPECT_EQ(kit::to_value(Type::Balance).dump(), "20");
}

TEST(DeviceKinds, OtherNamesAreInvalidType) {
  // Matching is exact. Capitals, a space on either side and the empty text all fail, and so do
  // parts of real names: "mass_flow" begins two kinds and "ph" begins "ph_probe", yet neither is
  // completed.
  for (const char* name : {"Balance", " balance", "balance ", "", "BALANCE", "mass_flow", "ph", "pump"}) {
    SCOPED_TRACE(name);
    auto kind = kinds::try_from(name);
    ASSERT_FALSE(kind.has_value());
    EXPECT_EQ(kind.error().to_string(), "Invalid Type");
    EXPECT_EQ(kit::debug(kind.error()), "InvalidType");
  }
}

// The value belongs to the legacy numbering, which is separate from Type: "ZBCA" has the value 2
// there but maps to Balance, whose own code is 20.
struct LegacyCase {
  const char* code;
  int value;
  DeviceMapping mapping;
};

// Several spellings may share one value, as the three ZBC codes share 2, so a value does not lead
// back to a single text. A longer code may also differ only in its counts: "ZD", "ZD4" and "ZD10"
// are the same kind with first counts of 1, 6 and 12.
TEST(DeviceKinds, LegacyCodeTable) {
  const LegacyCase cases[] = {
      {"ZAA", 0, {Type::MassFlowMeter, 4, 0}},
      {"ZABB", 1, {Type::PeristalticPump, 1, 1}},
      {"ZBCA", 2, {Type::Balance, 4, 0}},
      {"ZBCB", 2, {Type::Balance, 4, 0}},
      {"ZBCD", 2, {Type::Balance, 4, 0}},
      {"ZC", 3, {Type::PhProbe, 1, 0}},
      {"ZC5", 4, {Type::PhProbe, 3, 0}},
      {"ZD", 5, {Type::PeristalticPump, 1, 0}},
      {"ZD4", 6, {Type::PeristalticPump, 6, 0}},
      {"ZD10", 7, {Type::PeristalticPump, 12, 0}},
      {"ZE", 8, {Type::PinchValve, 1, 0}},
      {"ZFGA", 9, {Type::PressureTransducer, 12, 0}},
      {"ZGH2", 10, {Type::SolenoidValve, 4, 0}},
      {"ZHJK2", 11, {Type::TemperatureProbe, 4, 0}},
      {"ZKKQ", 12, {Type::TestDevice, 2, 0}},
      {"ZLM_K1", 13, {Type::VirtualDevice, 1, 0}},
      {"ZMNP", 14, {Type::OpticalDensity, 3, 0}},
      {"ZNQR", 15, {Type::SyringePump, 12, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto code = v1::try_from(c.code);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(static_cast<int>(*code), c.value);
    // The whole result of try_from is passed on here, not the code inside it. This route and
    // from_code, which takes the text directly, must give the same mapping.
    EXPECT_EQ(DeviceMapping::from_v1(code), c.mapping);
    EXPECT_EQ(DeviceMapping::from_code(c.code), c.mapping);
  }
}

TEST(DeviceKinds, TextsThatAreNoLegacyCodeMapToUnknown) {
  // These are near misses of real codes. "ZBC" lacks the last letter of "ZBCA", "ZAAA" and
  // "ZLM_K10" have one character too many, and "balance" is a kind name, which this lookup does
  // not accept.
  for (const char* code : {"zaa", "zbca", "ZBC", "Z", "", "ZD10 ", " ZD", "ZLM_K10", "ZAAA", "balance"}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(v1::try_from(code).has_value());
    EXPECT_EQ(DeviceMapping::from_code(code), (DeviceMapping{Type::Unknown, 0, 0}));
  }
}

TEST(DeviceKinds, MappingFromKindName) {
  EXPECT_EQ(DeviceMapping::from_name("balance", 4, 2), (DeviceMapping{Type::Balance, 4, 2}));
  EXPECT_EQ(DeviceMapping::from_name("mass_flow_controller", 1, 0), (DeviceMapping{Type::MassFlowController, 1, 0}));
  // An unknown name also discards the counts passed with it: 4 and 2 become 0 and 0. The same
  // happens when only the case of the name is wrong.
  EXPECT_EQ(DeviceMapping::from_name("no_such_kind", 4, 2), (DeviceMapping{Type::Unknown, 0, 0}));
  EXPECT_EQ(DeviceMapping::from_name("Balance", 4, 2), (DeviceMapping{Type::Unknown, 0, 0}));
  // A channel count is capped: no device is built with more than 255 channels.
  EXPECT_EQ(DeviceMapping::from_name("balance", 4'000'000'000u, 0), (DeviceMapping{Type::Balance, 255, 0}));
  // A default mapping equals the result of a failed lookup, so the two cannot be told apart by
  // comparing them.
  EXPECT_EQ(DeviceMapping{}, (DeviceMapping{Type::Unknown, 0, 0}));
}

TEST(DeviceKinds, DebugForms) {
  EXPECT_EQ(kit::debug(DeviceMapping{Type::Balance, 4, 2}), "DeviceMapping(Balance, 4, 2)");
  EXPECT_EQ(kit::debug(DeviceMapping{}), "DeviceMapping(Unknown, 0, 0)");
  EXPECT_EQ(kit::debug(CreationDefault{true}), "CreationDefault { record: true }");
  EXPECT_EQ(kit::debug(CreationDefault{}), "CreationDefault { record: false }");
}

TEST(DeviceKinds, PeripheralDeviceMappings) {
  namespace msg = rpi_hal::interface::messages;
  namespace cfg = rpi_hal::interface::config;
  // Builds a create-device message in which only the driver text varies, so a different mapping in
  // the loop can come only from that text.
  auto uart = [](const char* driver) {
    cfg::UartConfig config;
    config.type = driver;
    return msg::CreateDeviceMessage{7, "dev", msg::CreateDeviceConfig(kit::Case<"UartConfig", cfg::UartConfig>{config})};
  };
  struct Case {
    const char* driver;
    DeviceMapping mapping;
  };
  // Driver names have their own counts and need not match the legacy table. "zd4" gives 6 as "ZD4"
  // does, but "zfgapres" gives 3 where "ZFGA" gives 12.
  for (const Case& c : {Case{"ohaus", {Type::Balance, 1, 0}}, Case{"zd4", {Type::PeristalticPump, 6, 0}},
                        Case{"zfgapres", {Type::PressureTransducer, 3, 0}}}) {
    SCOPED_TRACE(c.driver);
    auto m = DeviceMapping::from_create_device(uart(c.driver));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, c.mapping);
  }

  // Driver names are case sensitive too. Unlike from_code and from_name, this route reports an
  // error and does not return Unknown.
  auto bad = DeviceMapping::from_create_device(uart("Ohaus"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().name(), "RpiPal");

  // The MIO message ends at the same mapping as the legacy code "ZABB": a peristaltic pump with
  // counts 1 and 1.
  cfg::MioConfig mio;
  mio.periph = 2;
  mio.settings = cfg::MioSettings{1, 2, 3};
  auto analogue = DeviceMapping::from_create_device(
      msg::CreateDeviceMessage{255, "pump", msg::CreateDeviceConfig(kit::Case<"MioConfig", cfg::MioConfig>{mio})});
  ASSERT_TRUE(analogue.has_value());
  EXPECT_EQ(*analogue, (DeviceMapping{Type::PeristalticPump, 1, 1}));
}

// Two limits apply in turn. 4294967296 is 2^32 and already fails as a u32, while 256 fits a u32
// and fails only at the cap, so the two messages differ. DeviceMapping::from_name treats its count
// differently and lowers 4000000000 to 255.
TEST(DeviceKinds, ChannelCountFromOutsideIsRefusedAbove255) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads
    // Compared only when the text reads; the zeros in the failing rows are fillers.
    std::uint32_t value;
  };
  const Case cases[] = {
      {"0", nullptr, 0},
      {"12", nullptr, 12},
      {"255", nullptr, 255},
      {"256", "invalid value: integer `256`, expected a channel count of at most 255", 0},
      {"4294967296", "invalid value: integer `4294967296`, expected u32", 0},
      {"-1", "invalid value: integer `-1`, expected u32", 0},
      {"1.5", "invalid type: floating point `1.5`, expected u32", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto n = kit::from_json<ChannelCount>(c.json);
    if (c.error == nullptr) {
      ASSERT_TRUE(n.has_value()) << n.error().message;
      EXPECT_EQ(n->value, c.value);
    } else {
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().text(), c.error);
    }
  }
}

}  // namespace
