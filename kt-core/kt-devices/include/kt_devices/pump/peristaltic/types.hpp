// The records of the peristaltic pump: per-channel live state, settings and simulation
// state, the drive configurations (simulated, MasterFlex analogue, Kestrane stepper
// motor) and the unit conversions every pump operation shares.
//
// Configuration JSON (adjacently tagged at both levels; "type" may also be the
// variant's position):
//   {"type": "Sim"}
//   {"type": "MasterFlex", "config": {"type": "MixedSignal", "config": {"protocol": 0, "data": [...]}}}
//   {"type": "Kestrane", "config": {"type": "StepperMotor", "config": {"protocol": 0, "data": [...]}}}
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/device/config.hpp"
#include "common/device/message.hpp"
#include "hal_drivers/pump/masterflex.hpp"
#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kt_protocol/device/pump.hpp"
#include "kt_protocol/text.hpp"

namespace kt_devices::pump::peristaltic {

// One channel's live state. JSON keys "mt", "md", "mm", "s", "m", always all five.
struct Live {
  double ml_target = 0;  // mL at which the current finite run ends
  double ml_done = 0;    // mL delivered in the current run
  float ml_min = 0;      // flow, mL/min (negative runs the other way, as a PID output may ask)
  std::uint8_t status = 0;  // peristaltic Status code: 0 stopped, 1 clockwise, 2 counter-clockwise
  std::uint8_t mode = 0;    // Mode code: 0 continuous, 1 finite

  bool running() const { return status == 1 || status == 2; }

  friend bool operator==(const Live&, const Live&) = default;
  static constexpr auto kit_record() {
    return kit::record("Live", kit::field("mt", &Live::ml_target).debug_as("ml_target"),
                       kit::field("md", &Live::ml_done).debug_as("ml_done"),
                       kit::field("mm", &Live::ml_min).debug_as("ml_min"),
                       kit::field("s", &Live::status).debug_as("status"),
                       kit::field("m", &Live::mode).debug_as("mode"));
  }
};

// One channel's tubing and limit settings; carried, never used by the pump itself.
struct Static {
  float tubing_length_mm = 0;
  float tubing_id_mm = 0;
  float max_ml_min = 0;

  friend bool operator==(const Static&, const Static&) = default;
  static constexpr auto kit_record() {
    return kit::record("Static", kit::field("tubing_length_mm", &Static::tubing_length_mm),
                       kit::field("tubing_id_mm", &Static::tubing_id_mm),
                       kit::field("max_ml_min", &Static::max_ml_min));
  }
};

// The simulated drive's state of one channel (not in JSON).
struct Emulated {
  std::optional<common::interface::Instant> ticker;  // last tick that advanced the channel
  float ml_done_cache = 0;                           // mL accumulated since the start

  friend bool operator==(const Emulated&, const Emulated&) = default;
};

// The emergency-stop snapshot: the live list at the first stop.
using Cached = std::optional<std::vector<Live>>;

namespace types::masterflex::config {

// Calibration of one MasterFlex channel: the output scaling (converter value written
// for a flow) and the input scaling (converter value read back for a flow), two points
// each, with the pump's serial number. The calibration and its conversions are the
// analogue channel's own (`MioConfig`); this record adds the serial number and has a
// wire form of its own. JSON: the nine keys below in this order, all required, or the
// array of nine; the derived line parameters are not in it, and nothing here computes
// them (the peripheral layer derives its own from the nine values).
struct MixedSignalConfig : hal_drivers::pump::peristaltic::masterflex::config::MioConfig {
  kt_protocol::Text<16> masterflex_sn = *kt_protocol::Text<16>::from("XXXXXXXX");

  friend bool operator==(const MixedSignalConfig&, const MixedSignalConfig&) = default;
  static constexpr auto kit_record() {
    using M = MixedSignalConfig;
    return kit::record("MixedSignalConfig", kit::field("masterflex_sn", &M::masterflex_sn),
                       kit::field("rx_adc_ml_min_value_high", &M::rx_adc_ml_min_value_high),
                       kit::field("rx_adc_ml_min_value_low", &M::rx_adc_ml_min_value_low),
                       kit::field("rx_adc_read_value_high", &M::rx_adc_read_value_high),
                       kit::field("rx_adc_read_value_low", &M::rx_adc_read_value_low),
                       kit::field("tx_adc_ml_min_value_high", &M::tx_adc_ml_min_value_high),
                       kit::field("tx_adc_ml_min_value_low", &M::tx_adc_ml_min_value_low),
                       kit::field("tx_adc_write_value_high", &M::tx_adc_write_value_high),
                       kit::field("tx_adc_write_value_low", &M::tx_adc_write_value_low));
  }
};

// A channel of the RS-232 drive, which exists in the data model only: no fields; JSON
// null (an empty object is read too).
struct Rs232Config {
  friend bool operator==(const Rs232Config&, const Rs232Config&) = default;
};

struct Config : kit::Enum<kit::Case<"MixedSignal", common::device::ConfigT<std::vector<MixedSignalConfig>>>,
                          kit::Case<"Rs232", common::device::ConfigT<std::vector<Rs232Config>>>> {
  using Enum::Enum;
  static constexpr std::string_view tagged_name = "Config";
  // Protocol V1 and one new calibration per channel.
  static Config new_mixed_signal(std::size_t channels);
  const std::vector<MixedSignalConfig>* mixed_signal() const;
  std::vector<MixedSignalConfig>* mixed_signal();
  friend bool operator==(const Config& a, const Config& b) { return a.as_variant() == b.as_variant(); }
};

}  // namespace types::masterflex::config

namespace types::kestrane::config {

// Geometry of one stepper-driven channel.
struct StepperMotorConfig {
  float rev_per_ml = 24.0f;      // pump-head revolutions per mL
  float steps_per_rev = 200.0f;  // full motor steps per revolution

  friend bool operator==(const StepperMotorConfig&, const StepperMotorConfig&) = default;
  static constexpr auto kit_record() {
    return kit::record("StepperMotorConfig", kit::field("rev_per_ml", &StepperMotorConfig::rev_per_ml),
                       kit::field("steps_per_rev", &StepperMotorConfig::steps_per_rev));
  }
};

struct Config : kit::Enum<kit::Case<"StepperMotor", common::device::ConfigT<std::vector<StepperMotorConfig>>>> {
  using Enum::Enum;
  static constexpr std::string_view tagged_name = "Config";
  // Protocol V1 and one new entry per channel.
  static Config new_stepper_motor(std::size_t channels);
  const std::vector<StepperMotorConfig>& stepper_motor() const;
  std::vector<StepperMotorConfig>& stepper_motor();
  friend bool operator==(const Config& a, const Config& b) { return a.as_variant() == b.as_variant(); }
};

}  // namespace types::kestrane::config

// The pump's drive.
struct Config : kit::Enum<kit::Case<"Sim">, kit::Case<"MasterFlex", types::masterflex::config::Config>,
                          kit::Case<"Kestrane", types::kestrane::config::Config>> {
  using Enum::Enum;
  Config() : Enum(kit::Case<"Sim">{}) {}
  static constexpr std::string_view tagged_name = "Config";

  bool is_sim() const { return is<kit::Case<"Sim">>(); }
  const types::masterflex::config::Config* masterflex() const;
  types::masterflex::config::Config* masterflex();
  const types::kestrane::config::Config* kestrane() const;
  types::kestrane::config::Config* kestrane();
  friend bool operator==(const Config& a, const Config& b) { return a.as_variant() == b.as_variant(); }
};

// Rate unit codes of start and change-speed commands.
enum class RateUnits : std::uint8_t { Rpm = 0, UlMin = 1, UlHr = 2, MlMin = 3, MlHr = 4 };
// Finite unit codes of a finite start.
enum class FiniteUnits : std::uint8_t {
  Steps = 0, Seconds = 1, Minutes = 2, Degrees = 3, Ml = 4, Ul = 5, Revolutions = 6
};

using PumpError = kt_protocol::device::pump::Error;

// The unit conversions of one drive, for one channel: what the pump's start and
// change-speed commands mean in mL/min and mL. The simulated drive uses the stepper
// motor's new geometry (24 rev/mL, 200 steps/rev); the MasterFlex drive refuses the
// units that need a geometry; the stepper motor uses the channel's own entry.
class ToPeristalticPumpValues {
 public:
  explicit ToPeristalticPumpValues(const Config& config) : config_(config) {}

  // The rate in mL/min. A unit code above 4 is InvalidRateUnits.
  std::expected<float, PumpError> rate_to_ml_min(std::uint8_t rate_units, float rate, std::size_t channel) const;
  // The mL of a finite run at `ml_min`. No value or no unit is InvalidFiniteParams.
  std::expected<float, PumpError> finite_value_to_ml_to_do(bool has_value, std::uint8_t finite_units,
                                                           float finite_value, float ml_min,
                                                           std::size_t channel) const;

 private:
  const Config& config_;
};

}  // namespace kt_devices::pump::peristaltic

template <>
struct kit::Codec<kt_devices::pump::peristaltic::types::masterflex::config::Rs232Config> {
  using T = kt_devices::pump::peristaltic::types::masterflex::config::Rs232Config;
  static kit::Status read(const kit::Value& v, T&);
  static kit::Value write(const T&) { return kit::Value(); }
  static void debug(std::string& out, const T&) { out += "Rs232Config"; }
};
template <>
struct kit::Codec<kt_devices::pump::peristaltic::types::masterflex::config::Config>
    : common::device::TaggedCodec<kt_devices::pump::peristaltic::types::masterflex::config::Config> {};
template <>
struct kit::Codec<kt_devices::pump::peristaltic::types::kestrane::config::Config>
    : common::device::TaggedCodec<kt_devices::pump::peristaltic::types::kestrane::config::Config> {};
template <>
struct kit::Codec<kt_devices::pump::peristaltic::Config>
    : common::device::TaggedCodec<kt_devices::pump::peristaltic::Config> {};
