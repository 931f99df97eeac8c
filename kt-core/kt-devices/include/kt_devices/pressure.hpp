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
#include "kt_devices/sensor/config.hpp"
#include "kt_devices/sensor/family.hpp"

namespace kt_devices::pressure::transducer {

struct Live {
  std::optional<float> torr;
  friend bool operator==(const Live&, const Live&) = default;
  static constexpr auto kit_record() { return kit::record("Live", kit::field("v", &Live::torr).debug_as("torr")); }
};

namespace types::scilog::config {
using SciLogConfig = sensor::VendorRecord<"SciLogConfig">;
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
struct Config : kit::Enum<kit::Case<"SciLog", SciLog>> {
  using Enum::Enum;
  static constexpr std::string_view tagged_name = "Config";
  friend bool operator==(const Config& a, const Config& b) { return a.as_variant() == b.as_variant(); }
};
}  // namespace types::scilog::config

// "Sim" or {"SciLog": <types::scilog::config::Config>}.
struct Config : kit::Enum<kit::Case<"Sim">, kit::Case<"SciLog", types::scilog::config::Config>> {
  using Enum::Enum;
  Config() : Enum(kit::Case<"Sim">{}) {}
  static constexpr std::string_view tagged_name = "Config";
  bool is_sim() const { return is<kit::Case<"Sim">>(); }
  // SciLog with `channels` default records.
  static Config vendor(std::size_t channels);
  friend bool operator==(const Config& a, const Config& b) { return a.as_variant() == b.as_variant(); }
};

}  // namespace kt_devices::pressure::transducer

template <>
struct kit::Codec<kt_devices::pressure::transducer::types::scilog::config::Config>
    : common::device::ExternallyTaggedCodec<kt_devices::pressure::transducer::types::scilog::config::Config> {};
template <>
struct kit::Codec<kt_devices::pressure::transducer::Config>
    : common::device::ExternallyTaggedCodec<kt_devices::pressure::transducer::Config> {};

namespace kt_devices::pressure::transducer {

using Inner = kt_types::device::DeviceT<Live, sensor::NoStatic, kt_types::recordable::pressure::transducer::RecordableSet,
                                        sensor::Emulated, Config>;

// Sim interface: simulated, every value 0.0. Another interface with hardware variant
// 0: SciLog on that interface, no values. Otherwise: Sim, no values.
class PressureTransducer final : public sensor::SensorModel<PressureTransducer, Inner> {
 public:
  static constexpr common::device::kinds::Type kKind = common::device::kinds::Type::PressureTransducer;
  static constexpr auto kValue = &Live::torr;
  static constexpr sensor::Labels kLabels{"Pressure ", "torr"};
  static constexpr float kStart = 0.0f;
  static constexpr std::optional<float> kNewStart = kStart;
  using StreamCase = kit::Case<"PressureTransducer", kt_types::recordable::pressure::transducer::Stream>;

  static Inner::Defaults new_channel();

  // Tare: a simulated transducer has nothing to tare; a SciLog monitor takes none.
  kt_types::device::Result<kt_types::device::ActionResponse> own_action(common::action::Code code,
                                                                       const kit::Value& action);
  kt_types::device::Result<void> read_status(kt_protocol::protocol::v1::CommandV1& frame);
  std::optional<double> get_live(const kt_types::device::Accessor& accessor, std::size_t channel) const override;
};

}  // namespace kt_devices::pressure::transducer
