// The balance: one mass in grams per channel, simulated (Sim) or a real balance
// (Ohaus) that reports status frames and is sent tare and zero frames.
//
// Device JSON: "live" [{"g": grams or null}], "stat" [{}], "recorded" [{"g": ...}],
// "config" {"type": "Sim"} or {"type": "Ohaus", "config": {"type": "Ohaus", "config":
// {"protocol": 0, "data": [{}, ...]}}}.
#pragma once

#include <optional>

#include "kit/record.hpp"
#include "kt_devices/sensor/config.hpp"
#include "kt_devices/sensor/family.hpp"

namespace kt_devices::balance {

struct Live {
  std::optional<float> grams;
  friend bool operator==(const Live&, const Live&) = default;
  static constexpr auto kit_record() { return kit::record("Live", kit::field("g", &Live::grams).debug_as("grams")); }
};

namespace types::ohaus::config {
using OhausConfig = sensor::VendorRecord<"OhausConfig">;
using Config = sensor::VendorConfig<"Ohaus", OhausConfig>;
}  // namespace types::ohaus::config

using Config = sensor::Config<"Ohaus", types::ohaus::config::OhausConfig>;

using Inner = kt_types::device::DeviceT<Live, sensor::NoStatic, kt_types::recordable::balance::RecordableSet,
                                        sensor::Emulated, Config>;

// Sim interface: simulated, every value 0.0. Another interface with hardware variant
// 0: Ohaus on that interface, no values. Otherwise: Sim, no values.
class Balance final : public sensor::SensorModel<Balance, Inner> {
 public:
  static constexpr common::device::kinds::Type kKind = common::device::kinds::Type::Balance;
  static constexpr auto kValue = &Live::grams;
  static constexpr sensor::Labels kLabels{"Balance ", "g"};
  static constexpr float kStart = 0.0f;
  static constexpr std::optional<float> kNewStart = kStart;  // new channels read 0.0 at once
  using StreamCase = kit::Case<"Balance", kt_types::recordable::balance::Stream>;

  static Inner::Defaults new_channel();

  // Tare and zero: a simulated balance zeroes the channels asked; an Ohaus is sent the frame.
  kt_types::device::Result<kt_types::device::ActionResponse> own_action(common::action::Code code,
                                                                       const kit::Value& action);
  kt_types::device::Result<void> read_status(kt_protocol::protocol::v1::CommandV1& frame);
  std::optional<double> get_live(const kt_types::device::Accessor& accessor, std::size_t channel) const override;
};

}  // namespace kt_devices::balance
