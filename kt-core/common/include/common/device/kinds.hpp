// Device kinds, the legacy (protocol v1) type codes that bus devices report, and
// DeviceMapping, the (kind, channel count, variant) triple a device is created from.
// Pure data and conversions: no state, no I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "kit/serde.hpp"
#include "rpi_hal/interface/messages.hpp"

namespace common::device::kinds {

// The device kind, stored as a signed 16-bit code.
enum class Type : std::int16_t {
  VirtualDevice = -3,
  TestDevice = -2,
  Unknown = -1,
  PeristalticPump = 0,
  SyringePump = 1,
  DiaphragmPump = 2,
  PistonPump = 3,
  SolenoidValve = 4,
  RotaryValve = 5,
  PinchValve = 6,
  TemperatureProbe = 7,
  PhProbe = 8,
  OpticalDensity = 9,
  Mixer = 10,
  CartesianRobot = 11,
  ScadaRobot = 12,
  CollaborativeRobot = 13,
  Led = 14,
  DissolvedOxygen = 15,
  MassFlowMeter = 16,
  MassFlowController = 17,
  PressureController = 18,
  PressureTransducer = 19,
  Balance = 20,
  LoadCell = 21,
  StepperMotor = 22,
  ServoMotor = 23,
  BrushlessMotor = 24,
  Solenoid = 25,
  Button = 26,
  Switch = 27,
};

inline constexpr int kTypeCount = 31;

// The kind's text name ("peristaltic_pump"); every kind has one, at most 20 bytes.
std::string_view as_str(Type kind);
// The variant name used in debug text ("PeristalticPump").
std::string_view debug_name(Type kind);
// The exact inverse of as_str: byte for byte, case-sensitive, no trimming; any other
// text is InvalidType.
std::expected<Type, error::Error> try_from(std::string_view name);
// The code as written in JSON: its 16 bits as unsigned (virtual_device is 65533).
constexpr std::uint16_t json_code(Type kind) { return static_cast<std::uint16_t>(kind); }

// The largest channel count a device can have. Counts that come from outside (requests,
// saved setups, set-config actions) are refused above it by ChannelCount's reader, so
// no device ever allocates per-channel state for billions of channels.
inline constexpr std::uint32_t kMaxChannels = 255;

// A channel count read from outside: an unsigned integer of at most kMaxChannels;
// larger values fail with the reader's invalid-value error.
struct ChannelCount {
  std::uint32_t value = 0;
  constexpr operator std::uint32_t() const { return value; }
  friend bool operator==(const ChannelCount&, const ChannelCount&) = default;
};

// The legacy device code: 16 values, each with its text code(s).
namespace v1 {

enum class Type : std::uint8_t {
  ZAA = 0,
  ZABB = 1,
  ZBC = 2,  // "ZBCA", "ZBCB" and "ZBCD"
  ZC = 3,
  ZC5 = 4,
  ZD = 5,
  ZD4 = 6,
  ZD10 = 7,
  ZE = 8,
  ZFGA = 9,
  ZGH2 = 10,
  ZHJK2 = 11,
  ZKKQ = 12,
  ZLM_K1 = 13,
  ZMNP = 14,
  ZNQR = 15,
};

// Matches the text codes exactly (byte for byte, case-sensitive); anything else is no
// code (std::nullopt).
std::optional<Type> try_from(std::string_view code);
// Debug name of a code ("ZBC" for the three balance codes).
std::string_view debug_name(Type code);

}  // namespace v1

// Plain value: the kind, the number of channels, the hardware variant within the kind.
struct DeviceMapping {
  Type kind = Type::Unknown;
  std::uint32_t size = 0;
  std::uint16_t variant = 0;

  // `DeviceMapping::new`: (kind, size, variant) when the name is a kind name, else
  // (unknown, 0, 0). Never fails. The size is capped at kMaxChannels.
  static DeviceMapping from_name(std::string_view kind_name, std::uint32_t size, std::uint16_t variant);
  // The mapping of a legacy code by the legacy table; no code gives (unknown, 0, 0).
  static DeviceMapping from_v1(std::optional<v1::Type> code);
  // Shorthand for from_v1(v1::try_from(code)).
  static DeviceMapping from_code(std::string_view code) { return from_v1(v1::try_from(code)); }
  // The mapping of a Raspberry Pi peripheral device: an analogue (MIO) channel drives
  // one peristaltic pump channel (variant 1); a UART device maps by its driver type
  // ("ohaus", "zd4", "zfgapres"). An unknown driver type is the peripheral layer's
  // error, wrapped as RpiPal.
  static std::expected<DeviceMapping, common::error::Error> from_create_device(
      const rpi_hal::interface::messages::CreateDeviceMessage& message);

  friend bool operator==(const DeviceMapping&, const DeviceMapping&) = default;
};

// The creation defaults carried by an add-device message.
struct CreationDefault {
  bool record = false;  // the recording default of the new device
  friend bool operator==(const CreationDefault&, const CreationDefault&) = default;
  static constexpr auto kit_record() {
    return kit::record("CreationDefault", kit::field("record", &CreationDefault::record));
  }
};

}  // namespace common::device::kinds

namespace kit {

// Written as the u16 code; there is no reader. Debug: the variant name.
template <>
struct Codec<common::device::kinds::Type> {
  static Value write(common::device::kinds::Type t) {
    return Value(static_cast<std::uint64_t>(common::device::kinds::json_code(t)));
  }
  static void debug(std::string& out, common::device::kinds::Type t) {
    out += common::device::kinds::debug_name(t);
  }
};

template <>
struct Codec<common::device::kinds::v1::Type> {
  static void debug(std::string& out, common::device::kinds::v1::Type t) {
    out += common::device::kinds::v1::debug_name(t);
  }
};

template <>
struct Codec<common::device::kinds::ChannelCount> {
  static Status read(const Value& v, common::device::kinds::ChannelCount& out);
  static Value write(common::device::kinds::ChannelCount c) { return Value(static_cast<std::uint64_t>(c.value)); }
  static void debug(std::string& out, common::device::kinds::ChannelCount c) { out += std::to_string(c.value); }
};

// Debug: the tuple form "DeviceMapping(Balance, 4, 0)".
template <>
struct Codec<common::device::kinds::DeviceMapping> {
  static void debug(std::string& out, const common::device::kinds::DeviceMapping& m) {
    out += "DeviceMapping(";
    Codec<common::device::kinds::Type>::debug(out, m.kind);
    out += ", " + std::to_string(m.size) + ", " + std::to_string(m.variant) + ")";
  }
};

}  // namespace kit
