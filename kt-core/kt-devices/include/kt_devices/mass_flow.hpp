// The mass flow meter: one flow in mL/min per channel, always simulated.
//
// Device JSON: "live" [{"v": mL/min or null}], "stat" [{}], "recorded" [{"v": ...}],
// "config" "Sim".
#pragma once

#include <optional>
#include <string>

#include "kit/record.hpp"
#include "kt_devices/sensor/family.hpp"
#include "kt_events/events.hpp"

namespace kt_devices::mass_flow::meter {

struct Live {
  std::optional<float> ml_min;
  friend bool operator==(const Live&, const Live&) = default;
  static constexpr auto kit_record() { return kit::record("Live", kit::field("v", &Live::ml_min).debug_as("ml_min")); }
};

// The one configuration: the text "Sim".
struct Config {
  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace kt_devices::mass_flow::meter

template <>
struct kit::Codec<kt_devices::mass_flow::meter::Config> {
  static kit::Status read(const kit::Value& v, kt_devices::mass_flow::meter::Config& out);
  static kit::Value write(const kt_devices::mass_flow::meter::Config&) { return kit::Value("Sim"); }
  static void debug(std::string& out, const kt_devices::mass_flow::meter::Config&) { out += "Sim"; }
};

namespace kt_devices::mass_flow::meter {

using Inner = kt_types::device::DeviceT<Live, sensor::NoStatic, kt_types::recordable::mass_flow::meter::RecordableSet,
                                        sensor::Emulated, Config>;

class MassFlowMeter final : public sensor::SensorModel<MassFlowMeter, Inner> {
 public:
  static constexpr common::device::kinds::Type kKind = common::device::kinds::Type::MassFlowMeter;
  static constexpr auto kValue = &Live::ml_min;
  static constexpr sensor::Labels kLabels{"Mass flow ", "mL/min"};
  static constexpr float kStart = 0.0f;
  static constexpr std::optional<float> kNewStart = std::nullopt;  // new channels read nothing yet
  using StreamCase = kit::Case<"MassFlowMeter", kt_types::recordable::mass_flow::meter::Stream>;

  static Inner::Defaults new_channel();
  // Always interface Sim; values 0.0 when the Sim interface was asked for, else none.
  static MassFlowMeter make(std::size_t channels, common::interface::Interface interface);
  static kt_types::device::DeviceObj create(const kt_events::events::AddDeviceMessage& message);

  bool simulated() const { return true; }

  std::optional<double> get_live(const kt_types::device::Accessor& accessor, std::size_t channel) const override;
};

}  // namespace kt_devices::mass_flow::meter
