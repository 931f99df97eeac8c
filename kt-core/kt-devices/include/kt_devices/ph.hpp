// The pH probe: one pH value per channel, simulated (Sim) or the maker's own pH board
// (Kestrane), which reports its values in status frames and takes a calibration.
//
// Device JSON: "live" [{"v": pH or null}], "stat" [{}], "recorded" [{"v": ...}],
// "config" {"type": "Sim"} or {"type": "Kestrane", "config": {"type": "Kestrane",
// "config": {"protocol": 0, "data": [{}, ...]}}}.
#pragma once

#include <optional>

#include "kit/record.hpp"
#include "kt_devices/sensor/config.hpp"
#include "kt_devices/sensor/family.hpp"

namespace kt_devices::ph {

struct Live {
  std::optional<float> ph;
  friend bool operator==(const Live&, const Live&) = default;
  static constexpr auto kit_record() { return kit::record("Live", kit::field("v", &Live::ph).debug_as("ph")); }
};

namespace types::kestrane::config {
using KestraneConfig = sensor::VendorRecord<"KestraneConfig">;
using Config = sensor::VendorConfig<"Kestrane", KestraneConfig>;
}  // namespace types::kestrane::config

using Config = sensor::Config<"Kestrane", types::kestrane::config::KestraneConfig>;

using Inner = kt_types::device::DeviceT<Live, sensor::NoStatic, kt_types::recordable::ph::RecordableSet,
                                        sensor::Emulated, Config>;

// Sim interface: simulated, every value 7.0. Another interface with hardware variant
// 0: Kestrane on that interface, no values. Otherwise: Sim, no values.
class PhProbe final : public sensor::SensorModel<PhProbe, Inner> {
 public:
  static constexpr common::device::kinds::Type kKind = common::device::kinds::Type::PhProbe;
  static constexpr auto kValue = &Live::ph;
  static constexpr sensor::Labels kLabels{"pH Probe ", "pH"};
  static constexpr float kStart = 7.0f;
  static constexpr std::optional<float> kNewStart = std::nullopt;  // a simulated probe's new channels read nothing yet
  using StreamCase = kit::Case<"Ph", kt_types::recordable::ph::Stream>;

  static Inner::Defaults new_channel();

  // SetCalibration: a simulated probe ignores it; a Kestrane board is sent the frame.
  kt_types::device::Result<kt_types::device::ActionResponse> own_action(common::action::Code code,
                                                                       const kit::Value& action);
  kt_types::device::Result<void> read_status(kt_protocol::protocol::v1::CommandV1& frame);
  std::optional<double> get_live(const kt_types::device::Accessor& accessor, std::size_t channel) const override;
};

}  // namespace kt_devices::ph
