// The pH probe: one pH value per channel, simulated (Sim) or the maker's own pH board
// (Kestrane), which reports its values in status frames and takes a calibration.
//
// Device JSON: "live" [{"v": pH or null}], "stat" [{}], "recorded" [{"v": ...}],
// "config" {"type": "Sim"} or {"type": "Kestrane", "config": {"type": "Kestrane",
// "config": {"protocol": 0, "data": [{}, ...]}}}.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/device/config.hpp"
#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kt_devices/sensor/family.hpp"
#include "kt_events/events.hpp"

namespace kt_devices::ph {

struct Live {
  std::optional<float> ph;
  friend bool operator==(const Live&, const Live&) = default;
  static constexpr auto kit_record() { return kit::record("Live", kit::field("v", &Live::ph).debug_as("ph")); }
};

namespace types::kestrane::config {
struct KestraneConfig {
  friend bool operator==(const KestraneConfig&, const KestraneConfig&) = default;
  static constexpr auto kit_record() { return kit::record("KestraneConfig"); }
};
struct Config : kit::Enum<kit::Case<"Kestrane", common::device::ConfigT<std::vector<KestraneConfig>>>> {
  using Enum::Enum;
  static constexpr std::string_view tagged_name = "Config";
  friend bool operator==(const Config& a, const Config& b) { return a.as_variant() == b.as_variant(); }
};
}  // namespace types::kestrane::config

struct Config : kit::Enum<kit::Case<"Sim">, kit::Case<"Kestrane", types::kestrane::config::Config>> {
  using Enum::Enum;
  Config() : Enum(kit::Case<"Sim">{}) {}
  static constexpr std::string_view tagged_name = "Config";
  bool is_sim() const { return is<kit::Case<"Sim">>(); }
  friend bool operator==(const Config& a, const Config& b) { return a.as_variant() == b.as_variant(); }
};

}  // namespace kt_devices::ph

template <>
struct kit::Codec<kt_devices::ph::types::kestrane::config::Config>
    : common::device::TaggedCodec<kt_devices::ph::types::kestrane::config::Config> {};
template <>
struct kit::Codec<kt_devices::ph::Config> : common::device::TaggedCodec<kt_devices::ph::Config> {};

namespace kt_devices::ph {

using Inner = kt_types::device::DeviceT<Live, sensor::NoStatic, kt_types::recordable::ph::RecordableSet,
                                        sensor::Emulated, Config>;

class PhProbe final : public sensor::SensorModel<PhProbe, Inner> {
 public:
  static constexpr common::device::kinds::Type kKind = common::device::kinds::Type::PhProbe;
  static constexpr auto kValue = &Live::ph;
  static constexpr sensor::Labels kLabels{"pH Probe ", "pH"};
  static constexpr float kStart = 7.0f;
  using StreamCase = kit::Case<"Ph", kt_types::recordable::ph::Stream>;

  static Inner::Defaults new_channel();
  // Sim interface: simulated, every value 7.0. Another interface with hardware variant
  // 0: Kestrane on that interface, no values. Otherwise: Sim, no values.
  static PhProbe make(std::size_t channels, common::interface::Interface interface, bool variant);
  static kt_types::device::DeviceObj create(const kt_events::events::AddDeviceMessage& message);

  bool simulated() const { return inner.config.is_sim(); }

  kt_types::device::Result<kt_types::device::ActionResponse> handle_action(const kit::Value& action,
                                                                          std::uint8_t target) override;
  kt_types::device::Result<kt_types::device::UpdateOutcome> update(
      const common::interface::InterfaceMessage& message) override;
  std::optional<double> get_live(const kt_types::device::Accessor& accessor, std::size_t channel) const override;
};

}  // namespace kt_devices::ph
