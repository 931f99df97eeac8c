// The pressure transducer: one pressure in torr per channel, simulated (Sim) or driven
// by the SciLog pressure monitor protocol, which reports status frames.
//
// Device JSON: "live" [{"v": torr or null}], "stat" [{}], "recorded" [{"v": ...}],
// "config" "Sim" or {"SciLog": {"SciLog": {"protocol": 0, "config": [{}, ...]}}}
// (externally tagged at both levels).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/device/config.hpp"
#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kt_devices/sensor/family.hpp"
#include "kt_events/events.hpp"

namespace kt_devices::pressure::transducer {

struct Live {
  std::optional<float> torr;
  friend bool operator==(const Live&, const Live&) = default;
  static constexpr auto kit_record() { return kit::record("Live", kit::field("v", &Live::torr).debug_as("torr")); }
};

namespace types::scilog::config {
struct SciLogConfig {
  friend bool operator==(const SciLogConfig&, const SciLogConfig&) = default;
  static constexpr auto kit_record() { return kit::record("SciLogConfig"); }
};
// {"protocol": 0, "config": [{}, ...]}, both required.
struct SciLog {
  common::device::KestraneProtocol protocol = common::device::KestraneProtocol::V1;
  std::vector<SciLogConfig> config;
  friend bool operator==(const SciLog&, const SciLog&) = default;
  static constexpr auto kit_record() {
    return kit::record("SciLog", kit::field("protocol", &SciLog::protocol), kit::field("config", &SciLog::config));
  }
};
// {"SciLog": <SciLog>}.
struct Config {
  SciLog scilog;
  friend bool operator==(const Config&, const Config&) = default;
};
}  // namespace types::scilog::config

// "Sim" or {"SciLog": <types::scilog::config::Config>}.
struct Config {
  std::optional<types::scilog::config::Config> scilog;  // none: Sim
  bool is_sim() const { return !scilog; }
  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace kt_devices::pressure::transducer

template <>
struct kit::Codec<kt_devices::pressure::transducer::types::scilog::config::Config> {
  static kit::Status read(const kit::Value& v, kt_devices::pressure::transducer::types::scilog::config::Config& out);
  static kit::Value write(const kt_devices::pressure::transducer::types::scilog::config::Config& c);
  static void debug(std::string& out, const kt_devices::pressure::transducer::types::scilog::config::Config& c);
};
template <>
struct kit::Codec<kt_devices::pressure::transducer::Config> {
  static kit::Status read(const kit::Value& v, kt_devices::pressure::transducer::Config& out);
  static kit::Value write(const kt_devices::pressure::transducer::Config& c);
  static void debug(std::string& out, const kt_devices::pressure::transducer::Config& c);
};

namespace kt_devices::pressure::transducer {

using Inner = kt_types::device::DeviceT<Live, sensor::NoStatic, kt_types::recordable::pressure::transducer::RecordableSet,
                                        sensor::Emulated, Config>;

class PressureTransducer final : public sensor::SensorModel<PressureTransducer, Inner> {
 public:
  static constexpr common::device::kinds::Type kKind = common::device::kinds::Type::PressureTransducer;
  static constexpr auto kValue = &Live::torr;
  static constexpr sensor::Labels kLabels{"Pressure ", "torr"};
  static constexpr float kStart = 0.0f;
  using StreamCase = kit::Case<"PressureTransducer", kt_types::recordable::pressure::transducer::Stream>;

  static Inner::Defaults new_channel();
  // Sim interface: simulated, every value 0.0. Another interface with hardware variant
  // 0: SciLog on that interface, no values. Otherwise: Sim, no values.
  static PressureTransducer make(std::size_t channels, common::interface::Interface interface, bool variant);
  static kt_types::device::DeviceObj create(const kt_events::events::AddDeviceMessage& message);

  bool simulated() const { return inner.config.is_sim(); }

  kt_types::device::Result<kt_types::device::ActionResponse> handle_action(const kit::Value& action,
                                                                          std::uint8_t target) override;
  kt_types::device::Result<kt_types::device::UpdateOutcome> update(
      const common::interface::InterfaceMessage& message) override;
  std::optional<double> get_live(const kt_types::device::Accessor& accessor, std::size_t channel) const override;
};

}  // namespace kt_devices::pressure::transducer
