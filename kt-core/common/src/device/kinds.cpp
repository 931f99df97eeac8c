/*
 * Translates device kinds to and from their names, and turns names, legacy codes and create-device
 * messages into a DeviceMapping of kind, size and variant. The data sits in constant tables,
 * several of them read by position, so their rows must follow the enum values. An unknown kind
 * name or legacy code yields the default mapping, whereas a UART driver that is not recognised is
 * returned as an error.
 */
#include "common/device/kinds.hpp"

#include <array>

#include "rpi_hal/interface/device/uart/types.hpp"

namespace common::device::kinds {
namespace {

// name is the text that try_from matches and as_str returns; debug is the spelling that debug_name
// returns.
struct KindName {
  Type kind;
  std::string_view name;
  std::string_view debug;
};

// In code order, -3 to 27: the entry of code c is at index c + 3.
constexpr std::array<KindName, kTypeCount> kKinds{{
    {Type::VirtualDevice, "virtual_device", "VirtualDevice"},
    {Type::TestDevice, "test_device", "TestDevice"},
    {Type::Unknown, "unknown", "Unknown"},
    {Type::PeristalticPump, "peristaltic_pump", "PeristalticPump"},
    {Type::SyringePump, "syringe_pump", "SyringePump"},
    {Type::DiaphragmPump, "diaphragm_pump", "DiaphragmPump"},
    {Type::PistonPump, "piston_pump", "PistonPump"},
    {Type::SolenoidValve, "solenoid_valve", "SolenoidValve"},
    {Type::RotaryValve, "rotary_valve", "RotaryValve"},
    {Type::PinchValve, "pinch_valve", "PinchValve"},
    {Type::TemperatureProbe, "temperature_probe", "TemperatureProbe"},
    {Type::PhProbe, "ph_probe", "PhProbe"},
    {Type::OpticalDensity, "optical_density", "OpticalDensity"},
    {Type::Mixer, "mixer", "Mixer"},
    {Type::CartesianRobot, "cartesian_robot", "CartesianRobot"},
    {Type::ScadaRobot, "scada_robot", "ScadaRobot"},
    {Type::CollaborativeRobot, "collaborative_robot", "CollaborativeRobot"},
    {Type::Led, "led", "Led"},
    {Type::DissolvedOxygen, "dissolved_oxygen", "DissolvedOxygen"},
    {Type::MassFlowMeter, "mass_flow_meter", "MassFlowMeter"},
    {Type::MassFlowController, "mass_flow_controller", "MassFlowController"},
    {Type::PressureController, "pressure_controller", "PressureController"},
    {Type::PressureTransducer, "pressure_transducer", "PressureTransducer"},
    {Type::Balance, "balance", "Balance"},
    {Type::LoadCell, "load_cell", "LoadCell"},
    {Type::StepperMotor, "stepper_motor", "StepperMotor"},
    {Type::ServoMotor, "servo_motor", "ServoMotor"},
    {Type::BrushlessMotor, "brushless_motor", "BrushlessMotor"},
    {Type::Solenoid, "solenoid", "Solenoid"},
    {Type::Button, "button", "Button"},
    {Type::Switch, "switch", "Switch"},
}};

// Checks the offset that entry relies on: index 0 must hold code -3, index 3 code 0 and index 30
// code 27.
constexpr bool table_in_code_order() {
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (static_cast<int>(kKinds[i].kind) != static_cast<int>(i) - 3) return false;
  return true;
}
// A row added out of order stops the build. So does a row left out, because the last element is
// then zero-filled and does not carry code 27.
static_assert(table_in_code_order());

const KindName& entry(Type kind) {
  // Every enumerator is in the table; a value outside it (only by a cast) reads as unknown.
  const int index = static_cast<int>(kind) + 3;
  // Index 2 holds code -1, Unknown. The index stays a signed int until after this test, so codes
  // below -3 are caught as negative numbers.
  if (index < 0 || index >= kTypeCount) return kKinds[2];
  return kKinds[static_cast<std::size_t>(index)];
}

// Several codes may share one type: ZBCA, ZBCB and ZBCD all give ZBC, which is why there are 18
// codes but 16 names and mappings.
struct LegacyCode {
  std::string_view code;
  v1::Type type;
};

// Searched by whole-string comparison, so "ZD" does not catch "ZD4" or "ZD10" and the rows may
// stand in any order.
constexpr std::array<LegacyCode, 18> kLegacyCodes{{
    {"ZAA", v1::Type::ZAA},       {"ZABB", v1::Type::ZABB},   {"ZBCA", v1::Type::ZBC},
    {"ZBCB", v1::Type::ZBC},      {"ZBCD", v1::Type::ZBC},    {"ZC", v1::Type::ZC},
    {"ZC5", v1::Type::ZC5},       {"ZD", v1::Type::ZD},       {"ZD4", v1::Type::ZD4},
    {"ZD10", v1::Type::ZD10},     {"ZE", v1::Type::ZE},       {"ZFGA", v1::Type::ZFGA},
    {"ZGH2", v1::Type::ZGH2},     {"ZHJK2", v1::Type::ZHJK2}, {"ZKKQ", v1::Type::ZKKQ},
    {"ZLM_K1", v1::Type::ZLM_K1}, {"ZMNP", v1::Type::ZMNP},   {"ZNQR", v1::Type::ZNQR},
}};

// Indexed by the code's value.
constexpr std::array<std::string_view, 16> kLegacyNames{"ZAA", "ZABB", "ZBC",  "ZC",    "ZC5",  "ZD",
                                                         "ZD4", "ZD10", "ZE",   "ZFGA",  "ZGH2", "ZHJK2",
                                                         "ZKKQ", "ZLM_K1", "ZMNP", "ZNQR"};

// The mapping of each legacy code, indexed by its value.
constexpr std::array<DeviceMapping, 16> kLegacyMappings{{
    {Type::MassFlowMeter, 4, 0},        // ZAA
    {Type::PeristalticPump, 1, 1},      // ZABB
    {Type::Balance, 4, 0},              // ZBCA, ZBCB, ZBCD
    {Type::PhProbe, 1, 0},              // ZC
    {Type::PhProbe, 3, 0},              // ZC5
    {Type::PeristalticPump, 1, 0},      // ZD
    {Type::PeristalticPump, 6, 0},      // ZD4
    {Type::PeristalticPump, 12, 0},     // ZD10
    {Type::PinchValve, 1, 0},           // ZE
    {Type::PressureTransducer, 12, 0},  // ZFGA
    {Type::SolenoidValve, 4, 0},        // ZGH2
    {Type::TemperatureProbe, 4, 0},     // ZHJK2
    {Type::TestDevice, 2, 0},           // ZKKQ
    {Type::VirtualDevice, 1, 0},        // ZLM_K1
    {Type::OpticalDensity, 3, 0},       // ZMNP
    {Type::SyringePump, 12, 0},         // ZNQR
}};

}  // namespace

// The view points at a string literal in the table, so it stays valid for the whole run.
std::string_view as_str(Type kind) { return entry(kind).name; }

std::string_view debug_name(Type kind) { return entry(kind).debug; }

// The comparison is case-sensitive. The text "unknown" is itself in the table and gives
// Type::Unknown, not an error.
std::expected<Type, error::Error> try_from(std::string_view name) {
  for (const auto& k : kKinds)
    if (k.name == name) return k.kind;
  return std::unexpected(device::error::Error::invalid_type());
}

// The last letter of the ZBC codes is lost here: "ZBCA" comes back from debug_name as "ZBC".
std::optional<v1::Type> v1::try_from(std::string_view code) {
  for (const auto& c : kLegacyCodes)
    if (c.code == code) return c.type;
  return std::nullopt;
}

std::string_view v1::debug_name(Type code) {
  const auto i = static_cast<std::size_t>(code);
  // The cast to an unsigned type turns a negative value into a huge one, so a single comparison
  // covers both ends of the range.
  return i < kLegacyNames.size() ? kLegacyNames[i] : std::string_view("Unknown");
}

// An unknown name discards size and variant too. A size above kMaxChannels is cut down to it here,
// while the ChannelCount codec below refuses such a number.
DeviceMapping DeviceMapping::from_name(std::string_view kind_name, std::uint32_t size, std::uint16_t variant) {
  const auto kind = try_from(kind_name);
  if (!kind) return {};
  return {*kind, size > kMaxChannels ? kMaxChannels : size, variant};
}

DeviceMapping DeviceMapping::from_v1(std::optional<v1::Type> code) {
  // A missing code is accepted, so the result of v1::try_from can be passed straight in.
  if (!code) return {};
  const auto i = static_cast<std::size_t>(*code);
  if (i >= kLegacyMappings.size()) return {};
  return kLegacyMappings[i];
}

std::expected<DeviceMapping, common::error::Error> DeviceMapping::from_create_device(
    const rpi_hal::interface::messages::CreateDeviceMessage& message) {
  const auto* uart = message.uart();
  if (uart == nullptr) return DeviceMapping{Type::PeristalticPump, 1, 1};  // an analogue channel
  namespace uart_types = rpi_hal::interface::device::uart::types;
  const auto driver = uart_types::try_from(*uart);
  if (!driver) return std::unexpected(common::error::Error(driver.error()));
  // These sizes are independent of kLegacyMappings: a balance has size 1 here and 4 there.
  switch (*driver) {
    case uart_types::Type::Ohaus: return DeviceMapping{Type::Balance, 1, 0};
    case uart_types::Type::Zd4: return DeviceMapping{Type::PeristalticPump, 6, 0};
    case uart_types::Type::Zfgapres: return DeviceMapping{Type::PressureTransducer, 3, 0};
  }
  // Reached only by a driver value without a case. As the switch has no default label, compilers
  // can warn when an enumerator is added.
  return DeviceMapping{};
}

}  // namespace common::device::kinds

namespace kit {

Status Codec<common::device::kinds::ChannelCount>::read(const Value& v, common::device::kinds::ChannelCount& out) {
  std::uint32_t n = 0;
  if (auto s = Codec<std::uint32_t>::read(v, n); !s) return s;
  if (n > common::device::kinds::kMaxChannels)
    return std::unexpected(invalid_value_unsigned(n, "a channel count of at most 255"));
  // Written only after both checks, so a refused count leaves out as it was.
  out.value = static_cast<std::uint32_t>(n);
  return {};
}

}  // namespace kit
