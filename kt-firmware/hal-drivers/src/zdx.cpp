/*
 * Converts run lengths to microsteps and flow rates to rpm for one pump channel, both by way of
 * rev_per_ml and 200 full steps per revolution.
 */
#include "hal_drivers/pump/zdx.hpp"

#include "hal_drivers/numeric.hpp"

namespace hal_drivers::pump::peristaltic::zdx {

std::uint64_t ZdxConfig::finite_value_to_usteps(std::uint8_t finite_units, float value, float rpm) const {
  const float r = rev_per_ml;
  float full_steps = 0;
  switch (finite_units) {
    case 0: full_steps = value; break;
    case 1: full_steps = rpm * 200.0f / 60.0f * value; break;
    case 2: full_steps = rpm * 200.0f * value; break;
    // 200 steps / 360 degrees, so a full turn gives 200 steps.
    case 3: full_steps = value * 0.5555556f; break;
    case 4: full_steps = value * r * 200.0f; break;
    case 5: full_steps = value * r * 200.0f / 1000.0f; break;
    default: full_steps = 0; break;
  }
  // The fraction is cut before the shift, so results are multiples of 256: 1.9 steps give 256, and
  // negative values give 0.
  return saturating_cast<std::uint64_t>(full_steps) << 8;
}

std::optional<float> ZdxConfig::rate_to_rpm(std::uint8_t rate_units, float rate) const {
  const float r = rev_per_ml;
  switch (rate_units) {
    case 0: return rate;
    case 1: return rate * r / 1000.0f;
    case 2: return rate * r / 60000.0f;
    case 3: return rate * r;
    case 4: return rate * r / 60.0f;
    default: return std::nullopt;
  }
}

}  // namespace hal_drivers::pump::peristaltic::zdx
