// Accessors: which value of which device channel a PID controller reads as its input,
// and which channel its output drives.
//
// `AccessorData` is the stored description (kind and units codes, device id, the
// device's kind and channel count when the accessor was made, channel index);
// `Accessor` is the validated quantity selector that a device's get_live() answers.
// `AccessorData::to_action` turns a controller output into the JSON device action that
// drives a peristaltic pump or a pinch valve; the actions themselves are made by the
// system's action builders (common/action/system.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "common/device/kinds.hpp"
#include "common/error.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kit/value.hpp"

namespace kt_types::device {

class Device;
class DeviceList;

// The quantity a device's get_live() is asked for. The numbers are the positions that
// get_live() matches on; two of them are answered by no model.
enum class AccessorVariant : std::uint8_t {
  MassFlow = 0,        // mass_flow_meter: flow
  OpticalDensity = 1,  // optical_density: units 0 to 3 select one of its four values
  PumpRate = 2,        // peristaltic_pump: rate (it answers units 1 to 4)
  PumpDirection = 3,   // peristaltic_pump: the channel's direction byte
  Ph = 4,              // ph_probe
  Pressure = 5,        // pressure_transducer
  PinchPosition = 6,   // pinch_valve: position
  Reserved7 = 7,       // answered by no model
  Reserved8 = 8,       // answered by no model
  Temperature = 9,     // temperature_probe
  Balance = 10,        // balance
};

struct Accessor {
  AccessorVariant variant = AccessorVariant::MassFlow;
  std::optional<std::uint8_t> units;  // none for the kinds whose units are ignored

  friend bool operator==(const Accessor&, const Accessor&) = default;
};

// The accessor kind codes 0 to 10 (AccessorData::kind).
inline constexpr std::uint8_t kPumpDirectionKind = 7;

// JSON (writer only): {"kind", "units", "device_id", "device_type", "device_size",
// "index"} in this order, "device_type" as the kind's 16 bits read unsigned.
struct AccessorData {
  std::uint8_t kind = 0;
  std::uint8_t units = 0;
  std::uint8_t device_id = 0;
  common::device::kinds::Type device_type = common::device::kinds::Type::Unknown;
  std::uint32_t device_size = 0;
  std::uint32_t index = 0;

  // From the creation data of a PID controller and the device it names: kind, units,
  // device id and index from the data, device type and channel count from the device.
  // An index not below the device's channel count fails with the custom error
  // "Invalid accessor index".
  static std::expected<AccessorData, common::error::Error> new_from_data_and_device(
      std::uint8_t kind, std::uint8_t units, std::uint8_t device_id, std::uint32_t index, const Device& device);
  // The same from any creation record with the members kind, units, device_id, index.
  template <class Data>
  static std::expected<AccessorData, common::error::Error> new_from_data_and_device(const Data& data,
                                                                                     const Device& device) {
    return new_from_data_and_device(data.kind, data.units, data.device_id, data.index, device);
  }

  // The selector: a kind above 10 fails with "Invalid accessor kind", units above the
  // kind's range with "Invalid accessor units" (both custom errors).
  std::expected<Accessor, common::error::Error> to_accessor() const;

  // The device action for a new controller output, or none:
  // - pinch_valve: set-position (code 6) with the output as the position of `index`;
  // - peristaltic_pump: change-speed (code 5) at the output rate, or, when a previous
  //   output exists and its sign differs (NaN differs from every sign, +0 from -0), a
  //   start (code 3) at the output rate in the reversed direction of the channel as the
  //   pump reports it now; none when the pump or its direction cannot be read;
  // - any other device type: none.
  // An index not below device_size leaves every entry of the command empty. The pump is
  // held (shared) only while its direction is read; the caller must hold no guard of
  // `devices`.
  std::optional<kit::Value> to_action(double output, std::optional<double> previous, const DeviceList& devices) const;

  friend bool operator==(const AccessorData&, const AccessorData&) = default;
  static constexpr auto kit_record() {
    return kit::record("AccessorData", kit::field("kind", &AccessorData::kind),
                       kit::field("units", &AccessorData::units), kit::field("device_id", &AccessorData::device_id),
                       kit::field("device_type", &AccessorData::device_type),
                       kit::field("device_size", &AccessorData::device_size),
                       kit::field("index", &AccessorData::index));
  }
};

}  // namespace kt_types::device
