// The pinch valve (kind 6, "pinch_valve"): n valves, each with an opening from 0.0
// (closed) to 1.0 (open). Simulated, actions set the openings directly (a new valve
// starts open); on the instrument's pinch-valve board, actions become frames and the
// board's status replies set the openings.
//
// Configuration JSON (externally tagged): "Sim", or
//   {"Kestrane": {"Kestrane": {"protocol": 0, "config": [{}, ...]}}}
//
// Every operation runs under the device's registry guard (see kt_types/device).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/device/config.hpp"
#include "common/device/interface.hpp"
#include "common/device/kinds.hpp"
#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kt_events/events.hpp"
#include "kt_types/device/device_t.hpp"
#include "kt_types/recordable.hpp"

namespace kt_devices::valve::pinch {

namespace dev = kt_types::device;

struct Live {
  float pct_open = 0;  // a fraction: 0.0 closed, 1.0 open

  friend bool operator==(const Live&, const Live&) = default;
  static constexpr auto kit_record() { return kit::record("Live", kit::field("p", &Live::pct_open).debug_as("pct_open")); }
};

// Per-channel settings and simulation state: none.
struct Static {
  friend bool operator==(const Static&, const Static&) = default;
  static constexpr auto kit_record() { return kit::record("Static"); }
};
struct Emulated {
  friend bool operator==(const Emulated&, const Emulated&) = default;
};

namespace types::kestrane::config {

struct KestraneConfig {
  friend bool operator==(const KestraneConfig&, const KestraneConfig&) = default;
  static constexpr auto kit_record() { return kit::record("KestraneConfig"); }
};

// The board's configuration: the protocol generation and one entry per channel.
struct Kestrane {
  common::device::KestraneProtocol protocol = common::device::KestraneProtocol::V1;
  std::vector<KestraneConfig> config;

  friend bool operator==(const Kestrane&, const Kestrane&) = default;
  static constexpr auto kit_record() {
    return kit::record("Kestrane", kit::field("protocol", &Kestrane::protocol), kit::field("config", &Kestrane::config));
  }
};

struct Config : kit::Enum<kit::Case<"Kestrane", Kestrane>> {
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

}  // namespace kt_devices::valve::pinch

template <>
struct kit::Codec<kt_devices::valve::pinch::types::kestrane::config::Config>
    : common::device::ExternallyTaggedCodec<kt_devices::valve::pinch::types::kestrane::config::Config> {};
template <>
struct kit::Codec<kt_devices::valve::pinch::Config>
    : common::device::ExternallyTaggedCodec<kt_devices::valve::pinch::Config> {};

namespace kt_devices::valve::pinch {

using Inner = dev::DeviceT<Live, Static, kt_types::recordable::valve::pinch::RecordableSet, Emulated, Config>;

class PinchValve final : public dev::DeviceModel<PinchValve, Inner> {
 public:
  static constexpr common::device::kinds::Type kKind = common::device::kinds::Type::PinchValve;

  static Inner::Defaults new_channel();
  // Simulated (open) on a simulated interface; on any other interface the board form
  // (closed until it reports) unless `variant` is set, which gives a simulated valve.
  static PinchValve make(std::uint32_t channels, common::interface::Interface interface, bool variant);
  static dev::DeviceObj create(const kt_events::events::AddDeviceMessage& message);

  dev::Result<dev::ActionResponse> handle_action(const kit::Value& action, std::uint8_t target) override;
  dev::Result<dev::UpdateOutcome> update(const common::interface::InterfaceMessage& message) override;
  std::optional<kt_types::recordable::RecordableStream> to_recordable_stream(std::int64_t now_ms) override;
  std::optional<double> get_live(const dev::Accessor& accessor, std::size_t channel) const override;
};

}  // namespace kt_devices::valve::pinch
