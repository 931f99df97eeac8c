/*
 * Gives access to the drive settings held in the peristaltic pump's config, and converts requested
 * rates and amounts to mL/min and mL. The config is a variant, and the pointer accessors return
 * null when another case is held, which callers use to tell the drives apart.
 * ToPeristalticPumpValues picks its geometry the same way: fixed constants for a simulated pump,
 * the channel's own entry for a Kestrane drive, and a refusal for MasterFlex where a unit depends
 * on geometry. Convert the rate first, because an amount given as a time is worked out from
 * mL/min.
 */
#include "kt_devices/pump/peristaltic/types.hpp"

namespace kt_devices::pump::peristaltic {

namespace types::masterflex::config {

Config Config::new_mixed_signal(std::size_t channels) {
  common::device::ConfigT<std::vector<MixedSignalConfig>> c;
  // Gives each channel a default entry, so the list can be indexed by channel before the board has
  // reported any settings.
  c.data.resize(channels);
  return kit::Case<"MixedSignal", decltype(c)>{std::move(c)};
}

// Null means the MasterFlex config holds another case. Pump::update tests for this before it lets
// a board message through.
const std::vector<MixedSignalConfig>* Config::mixed_signal() const {
  const auto* c = get_if<kit::Case<"MixedSignal", common::device::ConfigT<std::vector<MixedSignalConfig>>>>();
  return c ? &c->value.data : nullptr;
}
std::vector<MixedSignalConfig>* Config::mixed_signal() {
  auto* c = std::get_if<kit::Case<"MixedSignal", common::device::ConfigT<std::vector<MixedSignalConfig>>>>(
      &as_variant());
  return c ? &c->value.data : nullptr;
}

}  // namespace types::masterflex::config

namespace types::kestrane::config {

Config Config::new_stepper_motor(std::size_t channels) {
  common::device::ConfigT<std::vector<StepperMotorConfig>> c;
  c.data.resize(channels);
  return kit::Case<"StepperMotor", decltype(c)>{std::move(c)};
}
// Returns a reference, not a pointer: std::get<0> relies on the stepper list being the first
// alternative of the variant and throws if another one is held.
const std::vector<StepperMotorConfig>& Config::stepper_motor() const {
  return std::get<0>(as_variant()).value.data;
}
std::vector<StepperMotorConfig>& Config::stepper_motor() { return std::get<0>(as_variant()).value.data; }

}  // namespace types::kestrane::config

// Null for a simulated pump as well as for a Kestrane one, so a null here does not by itself say
// which drive is present.
const types::masterflex::config::Config* Config::masterflex() const {
  const auto* c = get_if<kit::Case<"MasterFlex", types::masterflex::config::Config>>();
  return c ? &c->value : nullptr;
}
types::masterflex::config::Config* Config::masterflex() {
  auto* c = std::get_if<kit::Case<"MasterFlex", types::masterflex::config::Config>>(&as_variant());
  return c ? &c->value : nullptr;
}
const types::kestrane::config::Config* Config::kestrane() const {
  const auto* c = get_if<kit::Case<"Kestrane", types::kestrane::config::Config>>();
  return c ? &c->value : nullptr;
}
types::kestrane::config::Config* Config::kestrane() {
  auto* c = std::get_if<kit::Case<"Kestrane", types::kestrane::config::Config>>(&as_variant());
  return c ? &c->value : nullptr;
}

namespace {

// The simulated drive counts with a new stepper channel's geometry.
constexpr float kSimRevPerMl = 24.0f;
// Together with the 24 revolutions per mL above, this makes 4800 simulated steps one mL.
constexpr float kSimStepsPerRev = 200.0f;

PumpError invalid_finite_params() { return kit::Case<"InvalidFiniteParams">{}; }

}  // namespace

std::expected<float, PumpError> ToPeristalticPumpValues::rate_to_ml_min(std::uint8_t rate_units, float rate,
                                                                       std::size_t channel) const {
  switch (rate_units) {
    case static_cast<std::uint8_t>(RateUnits::Rpm): {
      // Revolutions per minute divided by revolutions per mL leaves mL/min: 48 rpm / 24 = 2
      // mL/min.
      if (config_.is_sim()) return rate / kSimRevPerMl;
      if (config_.masterflex()) return std::unexpected(PumpError(kit::Case<"NotAllowedRateUnits", std::uint8_t>{0}));
      // The pointer is used without a null test because the simulated and MasterFlex cases have
      // returned above. A new kind of drive needs its own branch before this line.
      const auto& entries = config_.kestrane()->stepper_motor();
      if (channel >= entries.size()) return std::unexpected(invalid_finite_params());
      return rate / entries[channel].rev_per_ml;
    }
    case static_cast<std::uint8_t>(RateUnits::UlMin): return rate / 1000.0f;
    // 60000 is 1000 µL per mL times 60 minutes per hour, so 120000 µL/hr is 2 mL/min.
    case static_cast<std::uint8_t>(RateUnits::UlHr): return rate / 60000.0f;
    case static_cast<std::uint8_t>(RateUnits::MlMin): return rate;
    case static_cast<std::uint8_t>(RateUnits::MlHr): return rate / 60.0f;
    default: return std::unexpected(PumpError(kit::Case<"InvalidRateUnits", std::uint8_t>{rate_units}));
  }
}

std::expected<float, PumpError> ToPeristalticPumpValues::finite_value_to_ml_to_do(bool has_value,
                                                                                 std::uint8_t finite_units,
                                                                                 float finite_value, float ml_min,
                                                                                 std::size_t channel) const {
  // The range test comes before the cast, so the switch below sees a named unit; it relies on
  // Revolutions having the highest value in the enum.
  if (!has_value || finite_units > static_cast<std::uint8_t>(FiniteUnits::Revolutions)) {
    return std::unexpected(invalid_finite_params());
  }
  const auto units = static_cast<FiniteUnits>(finite_units);
  const bool needs_geometry =
      units == FiniteUnits::Steps || units == FiniteUnits::Degrees || units == FiniteUnits::Revolutions;
  if (needs_geometry && config_.masterflex()) {
    return std::unexpected(PumpError(kit::Case<"NotAllowedFiniteUnits", std::uint8_t>{finite_units}));
  }
  switch (units) {
    // A time becomes a volume through the rate: 30 s at 2 mL/min is 2 / 60 * 30 = 1 mL. ml_min
    // must therefore be the converted rate, not the number from the request.
    case FiniteUnits::Seconds: return ml_min / 60.0f * finite_value;
    case FiniteUnits::Minutes: return finite_value * ml_min;
    case FiniteUnits::Ml: return finite_value;
    case FiniteUnits::Ul: return finite_value / 1000.0f;
    // Revolutions are refused for the other drives too; MasterFlex has already been turned away
    // above with its own error.
    case FiniteUnits::Revolutions: return std::unexpected(invalid_finite_params());
    case FiniteUnits::Steps:
    case FiniteUnits::Degrees: break;
  }
  // Steps and degrees need the pump head's geometry.
  float rev_per_ml = kSimRevPerMl;
  float steps_per_rev = kSimStepsPerRev;
  // A Kestrane channel replaces both simulated values with its own; a channel without an entry is
  // refused instead of being computed with the simulated geometry.
  if (const auto* k = config_.kestrane()) {
    const auto& entries = k->stepper_motor();
    if (channel >= entries.size()) return std::unexpected(invalid_finite_params());
    rev_per_ml = entries[channel].rev_per_ml;
    steps_per_rev = entries[channel].steps_per_rev;
  }
  // Steps to revolutions to mL: with the simulated geometry, 4800 / 200 / 24 = 1 mL.
  if (units == FiniteUnits::Steps) return finite_value / steps_per_rev / rev_per_ml;
  // Degrees skip the step count: 8640 / 360 = 24 revolutions, and 24 / 24 = 1 mL.
  return finite_value / 360.0f / rev_per_ml;
}

}  // namespace kt_devices::pump::peristaltic

kit::Status kit::Codec<kt_devices::pump::peristaltic::types::masterflex::config::Rs232Config>::read(
    const kit::Value& v, T&) {
  // The type has no fields to fill, so null and an empty object both read as it, and any other
  // value is a type error.
  if (v.is_null() || (v.is_object() && v.as_object().empty())) return {};
  return std::unexpected(kit::invalid_type(v, "unit struct Rs232Config"));
}
