// The solenoid valve (kind 4, "solenoid_valve"): n valves with a position byte each.
// It exists only simulated: whatever interface it is created for, it builds no frame
// and ignores interface data. Configuration JSON: "Sim".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/device/config.hpp"
#include "common/device/interface.hpp"
#include "common/device/kinds.hpp"
#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kt_events/events.hpp"
#include "kt_types/device/device_t.hpp"
#include "kt_types/recordable.hpp"

namespace kt_devices::valve::solenoid {

namespace dev = kt_types::device;

struct Live {
  std::uint8_t position = 0;

  friend bool operator==(const Live&, const Live&) = default;
  static constexpr auto kit_record() { return kit::record("Live", kit::field("p", &Live::position).debug_as("position")); }
};
struct Static {
  friend bool operator==(const Static&, const Static&) = default;
  static constexpr auto kit_record() { return kit::record("Static"); }
};
struct Emulated {
  friend bool operator==(const Emulated&, const Emulated&) = default;
};
struct Config : kit::Enum<kit::Case<"Sim">> {
  using Enum::Enum;
  Config() : Enum(kit::Case<"Sim">{}) {}
  static constexpr std::string_view tagged_name = "Config";
  friend bool operator==(const Config&, const Config&) { return true; }
};

}  // namespace kt_devices::valve::solenoid

template <>
struct kit::Codec<kt_devices::valve::solenoid::Config>
    : common::device::ExternallyTaggedCodec<kt_devices::valve::solenoid::Config> {};

namespace kt_devices::valve::solenoid {

using Inner = dev::DeviceT<Live, Static, kt_types::recordable::valve::solenoid::RecordableSet, Emulated, Config>;

class SolenoidValve final : public dev::DeviceModel<SolenoidValve, Inner> {
 public:
  static constexpr common::device::kinds::Type kKind = common::device::kinds::Type::SolenoidValve;

  static Inner::Defaults new_channel();
  // Always simulated: the interface is not used.
  static SolenoidValve make(std::uint32_t channels, common::interface::Interface interface);
  static dev::DeviceObj create(const kt_events::events::AddDeviceMessage& message);

  dev::Result<dev::ActionResponse> handle_action(const kit::Value& action, std::uint8_t target) override;
  std::optional<kt_types::recordable::RecordableStream> to_recordable_stream(std::int64_t now_ms) override;
};

}  // namespace kt_devices::valve::solenoid
