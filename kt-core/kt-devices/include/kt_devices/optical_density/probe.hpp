// The optical-density probe (kind optical_density): per channel the transmitted and 90°
// scattered light counts, and the optical density and McFarland turbidity derived from
// the transmitted counts through two quadratic calibration curves. Runs simulated
// (`Sim`) or as a Kestrane protocol v1 device (`Kestrane`); the configuration is fixed
// at creation.
//
// Threading: reached only through its user's device list, which serialises access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "common/device/config.hpp"
#include "common/device/kinds.hpp"
#include "common/device/sim.hpp"
#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kt_devices/sensor/family.hpp"
#include "kt_events/events.hpp"
#include "kt_protocol/command/types/optical_density.hpp"
#include "kt_types/device/device_t.hpp"
#include "kt_types/recordable.hpp"

namespace kt_devices::optical_density::types::kestrane::config {

inline constexpr std::string_view kLogTarget = "kt_devices::optical_density::types::kestrane::config";

using CalibrationPoint = ::kt_protocol::command::types::optical_density::kestrane::config::CalibrationPoint;

// A quadratic curve p0 + p1·x + p2·x².
struct PolyFit {
  float p0 = 0;
  float p1 = 0;
  float p2 = 0;

  // p0 + x·p1 first, then + (x·x)·p2.
  float evaluate(float x) const;
  // Refits the curve (degree 2) to the points. Fewer than two x or y values: unchanged,
  // nothing logged. A failed fit is logged at error level with its text alone and
  // leaves the curve unchanged.
  void fit(std::span<const float> x, std::span<const float> y);

  friend bool operator==(const PolyFit&, const PolyFit&) = default;
  static constexpr auto kit_record() {
    return kit::record("PolyFit", kit::field("p0", &PolyFit::p0), kit::field("p1", &PolyFit::p1),
                       kit::field("p2", &PolyFit::p2));
  }
};

// One channel's calibration: five points and the two curves fitted from them.
struct KestraneConfig {
  std::array<CalibrationPoint, 5> points{};
  PolyFit od_tx_fit;
  PolyFit mcfarland_tx_fit;

  // Refits both curves from the points whose two values are normal numbers (a zero
  // point, the state of a fresh configuration, never enters a fit).
  void fit_polynomials();

  friend bool operator==(const KestraneConfig&, const KestraneConfig&) = default;
  static constexpr auto kit_record() {
    return kit::record("KestraneConfig", kit::field("points", &KestraneConfig::points),
                       kit::field("od_tx_fit", &KestraneConfig::od_tx_fit),
                       kit::field("mcfarland_tx_fit", &KestraneConfig::mcfarland_tx_fit));
  }
};

using KestraneData = common::device::ConfigT<std::vector<KestraneConfig>>;

// The vendor configuration: one variant, `Kestrane`.
struct Config : kit::Enum<kit::Case<"Kestrane", KestraneData>> {
  using Enum::Enum;
  Config() : Enum(kit::Case<"Kestrane", KestraneData>{}) {}
  static constexpr std::string_view tagged_name = "Config";

  // n channels whose points and coefficients are all 0.0.
  static Config new_kestrane(common::device::KestraneProtocol protocol, std::size_t n);
  KestraneData& data() { return std::get<kit::Case<"Kestrane", KestraneData>>(as_variant()).value; }
  const KestraneData& data() const { return std::get<kit::Case<"Kestrane", KestraneData>>(as_variant()).value; }

  friend bool operator==(const Config& a, const Config& b) { return a.as_variant() == b.as_variant(); }
};

}  // namespace kt_devices::optical_density::types::kestrane::config

template <>
struct kit::Codec<kt_devices::optical_density::types::kestrane::config::Config>
    : common::device::TaggedCodec<kt_devices::optical_density::types::kestrane::config::Config> {};

namespace kt_devices::optical_density {

namespace kconfig = types::kestrane::config;

struct Live {
  std::optional<float> od;
  std::optional<float> transmitted;
  std::optional<float> ninety_deg;
  std::optional<float> mcfarland;

  friend bool operator==(const Live&, const Live&) = default;
  static constexpr auto kit_record() {
    return kit::record("Live", kit::field("od", &Live::od), kit::field("t", &Live::transmitted).debug_as("transmitted"),
                       kit::field("n", &Live::ninety_deg).debug_as("ninety_deg"),
                       kit::field("m", &Live::mcfarland).debug_as("mcfarland"));
  }
};

struct Static {
  friend bool operator==(const Static&, const Static&) = default;
  static constexpr auto kit_record() { return kit::record("Static"); }
};

// Not serialised.
struct Emulated {
  common::device::sim::Signal od;
  common::device::sim::Signal transmitted;
  common::device::sim::Signal ninety_deg;
  common::device::sim::Signal mcfarland;
  friend bool operator==(const Emulated&, const Emulated&) = default;
};

struct Config : kit::Enum<kit::Case<"Sim">, kit::Case<"Kestrane", kconfig::Config>> {
  using Enum::Enum;
  Config() : Enum(kit::Case<"Sim">{}) {}
  static constexpr std::string_view tagged_name = "Config";
  bool is_sim() const { return is<kit::Case<"Sim">>(); }
  kconfig::Config* kestrane() {
    auto* c = std::get_if<kit::Case<"Kestrane", kconfig::Config>>(&as_variant());
    return c ? &c->value : nullptr;
  }
  friend bool operator==(const Config& a, const Config& b) { return a.as_variant() == b.as_variant(); }
};

}  // namespace kt_devices::optical_density

template <>
struct kit::Codec<kt_devices::optical_density::Config>
    : common::device::TaggedCodec<kt_devices::optical_density::Config> {};

namespace kt_devices::optical_density {

using Inner = kt_types::device::DeviceT<Live, Static, kt_types::recordable::optical_density::RecordableSet,
                                        Emulated, Config>;

class OpticalDensityProbe : public sensor::SignalModel<OpticalDensityProbe, Inner> {
 public:
  static constexpr common::device::kinds::Type kKind = common::device::kinds::Type::OpticalDensity;

  OpticalDensityProbe() = default;
  // `hardware`: the device mapping's hardware variant is non-zero.
  OpticalDensityProbe(std::size_t channels, common::interface::Interface interface, bool hardware);

  // Fresh recordables and signals, live values absent.
  static Inner::Defaults new_channel();
  // The start live values of a simulated channel.
  static Live sim_start_live();
  // Its four quantities: od, transmitted, ninety_deg, mcfarland.
  static std::span<const sensor::Quantity<Live, Emulated>> quantities();
  static kt_types::device::DeviceObj create(const kt_events::events::AddDeviceMessage& message);

  kt_types::device::Result<kt_types::device::ActionResponse> handle_action(const kit::Value& action,
                                                                            std::uint8_t target) override;
  kt_types::device::Result<kt_types::device::UpdateOutcome> update(
      const common::interface::InterfaceMessage& message) override;
  std::optional<kt_types::recordable::RecordableStream> to_recordable_stream(std::int64_t now_ms) override;
  std::optional<kit::Value> get_sim_params() const override;
  std::optional<kit::Value> set_sim_params(std::vector<kt_types::device::SimParam> params) override;
  std::optional<double> get_live(const kt_types::device::Accessor& accessor, std::size_t channel) const override;

 private:
  kt_types::device::Result<kt_types::device::ActionResponse> handle_hardware_action(const kit::Value& action);
  kt_types::device::Result<kt_types::device::UpdateOutcome> update_hardware(
      const common::interface::InterfaceMessage& message);
};

}  // namespace kt_devices::optical_density
