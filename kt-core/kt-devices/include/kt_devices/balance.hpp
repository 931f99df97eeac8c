// The balance: one mass in grams per channel, simulated (Sim) or a real balance
// (Ohaus) that reports status frames and is sent tare and zero frames.
//
// Device JSON: "live" [{"g": grams or null}], "stat" [{}], "recorded" [{"g": ...}],
// "config" {"type": "Sim"} or {"type": "Ohaus", "config": {"type": "Ohaus", "config":
// {"protocol": 0, "data": [{}, ...]}}}.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/device/config.hpp"
#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kt_devices/sensor/family.hpp"
#include "kt_events/events.hpp"

namespace kt_devices::balance {

struct Live {
  std::optional<float> grams;
  friend bool operator==(const Live&, const Live&) = default;
  static constexpr auto kit_record() { return kit::record("Live", kit::field("g", &Live::grams).debug_as("grams")); }
};

namespace types::ohaus::config {
struct OhausConfig {
  friend bool operator==(const OhausConfig&, const OhausConfig&) = default;
  static constexpr auto kit_record() { return kit::record("OhausConfig"); }
};
struct Config : kit::Enum<kit::Case<"Ohaus", common::device::ConfigT<std::vector<OhausConfig>>>> {
  using Enum::Enum;
  static constexpr std::string_view tagged_name = "Config";
  friend bool operator==(const Config& a, const Config& b) { return a.as_variant() == b.as_variant(); }
};
}  // namespace types::ohaus::config

struct Config : kit::Enum<kit::Case<"Sim">, kit::Case<"Ohaus", types::ohaus::config::Config>> {
  using Enum::Enum;
  Config() : Enum(kit::Case<"Sim">{}) {}
  static constexpr std::string_view tagged_name = "Config";
  bool is_sim() const { return is<kit::Case<"Sim">>(); }
  friend bool operator==(const Config& a, const Config& b) { return a.as_variant() == b.as_variant(); }
};

}  // namespace kt_devices::balance

template <>
struct kit::Codec<kt_devices::balance::types::ohaus::config::Config>
    : common::device::TaggedCodec<kt_devices::balance::types::ohaus::config::Config> {};
template <>
struct kit::Codec<kt_devices::balance::Config> : common::device::TaggedCodec<kt_devices::balance::Config> {};

namespace kt_devices::balance {

using Inner = kt_types::device::DeviceT<Live, sensor::NoStatic, kt_types::recordable::balance::RecordableSet,
                                        sensor::Emulated, Config>;

class Balance final : public sensor::SensorModel<Balance, Inner> {
 public:
  static constexpr common::device::kinds::Type kKind = common::device::kinds::Type::Balance;
  static constexpr auto kValue = &Live::grams;
  static constexpr sensor::Labels kLabels{"Balance ", "g"};
  static constexpr float kStart = 0.0f;
  using StreamCase = kit::Case<"Balance", kt_types::recordable::balance::Stream>;

  static Inner::Defaults new_channel();
  // Sim interface: simulated, every value 0.0. Another interface with hardware variant
  // 0: Ohaus on that interface, no values. Otherwise: Sim, no values.
  static Balance make(std::size_t channels, common::interface::Interface interface, bool variant);
  static kt_types::device::DeviceObj create(const kt_events::events::AddDeviceMessage& message);

  bool simulated() const { return inner.config.is_sim(); }

  kt_types::device::Result<kt_types::device::ActionResponse> handle_action(const kit::Value& action,
                                                                          std::uint8_t target) override;
  kt_types::device::Result<kt_types::device::UpdateOutcome> update(
      const common::interface::InterfaceMessage& message) override;
  std::optional<double> get_live(const kt_types::device::Accessor& accessor, std::size_t channel) const override;
};

}  // namespace kt_devices::balance
