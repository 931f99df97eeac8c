// The temperature probe: one temperature in °C per channel, always simulated, with a
// display icon and a range per channel that bound the simulated value.
//
// Device JSON: "live" [{"c": °C or null}], "stat" [{"icon": 0-2, "min_temp": n,
// "max_temp": n}], "recorded" [{"c": ...}], "config" {"type": "Sim"}.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/device/config.hpp"
#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kt_devices/sensor/family.hpp"
#include "kt_events/events.hpp"
#include "kt_protocol/device/temperature.hpp"

namespace kt_devices::temperature {

using kt_protocol::device::temperature::Icon;

struct Live {
  std::optional<float> celsius;
  friend bool operator==(const Live&, const Live&) = default;
  static constexpr auto kit_record() {
    return kit::record("Live", kit::field("c", &Live::celsius).debug_as("celsius"));
  }
};

// All three keys required; min_temp never above max_temp on a probe.
struct Static {
  Icon icon = Icon::Probe;
  float min_temp = -80.0f;
  float max_temp = 200.0f;
  friend bool operator==(const Static&, const Static&) = default;
  static constexpr auto kit_record() {
    return kit::record("Static", kit::field("icon", &Static::icon), kit::field("min_temp", &Static::min_temp),
                       kit::field("max_temp", &Static::max_temp));
  }
};

struct Config : kit::Enum<kit::Case<"Sim">> {
  using Enum::Enum;
  Config() : Enum(kit::Case<"Sim">{}) {}
  static constexpr std::string_view tagged_name = "Config";
  friend bool operator==(const Config&, const Config&) { return true; }
};

}  // namespace kt_devices::temperature

template <>
struct kit::Codec<kt_devices::temperature::Config> : common::device::TaggedCodec<kt_devices::temperature::Config> {};

namespace kt_devices::temperature {

using Inner = kt_types::device::DeviceT<Live, Static, kt_types::recordable::temperature::RecordableSet,
                                        sensor::Emulated, Config>;

class TemperatureProbe final : public sensor::SensorModel<TemperatureProbe, Inner> {
 public:
  static constexpr common::device::kinds::Type kKind = common::device::kinds::Type::TemperatureProbe;
  static constexpr auto kValue = &Live::celsius;
  static constexpr sensor::Labels kLabels{"Probe ", "°C"};
  static constexpr float kStart = 25.0f;
  using StreamCase = kit::Case<"Temperature", kt_types::recordable::temperature::Stream>;

  static Inner::Defaults new_channel();
  // Sim interface: `configure` with the statics of `record`. Another interface: Sim,
  // default statics, no values (the record is not used).
  static TemperatureProbe make(std::size_t channels, common::interface::Interface interface,
                               const std::optional<Inner>& record);
  // The add-device message's JSON is read as a probe record; an unreadable one, or
  // one with a range whose min_temp is above its max_temp, is logged and not used.
  static kt_types::device::DeviceObj create(const kt_events::events::AddDeviceMessage& message);
  static std::optional<Inner> read_record(const kit::Value& json);

  // Interface Sim; the record's statics onto the channels it covers; every value 25.0
  // and every signal bounded by its channel's range.
  void configure(const std::optional<Inner>& record);

  bool simulated() const { return true; }
  Inner::emulated_type restore_signal(std::size_t channel) const;

  // The name, the channel count and the channels' icons and ranges. A refused entry (an
  // icon above 2, min_temp above max_temp) ends it with an error; its channel keeps its
  // settings.
  kt_types::device::Result<kt_types::device::ActionResponse> set_config(const kit::Value& action);
  std::optional<double> get_live(const kt_types::device::Accessor& accessor, std::size_t channel) const override;
};

}  // namespace kt_devices::temperature
