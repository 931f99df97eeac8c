/*
 * Turns two calibration points per direction into straight lines and uses them to convert between
 * flow, ADC readings and DAC values. Each conversion runs init() first, which repairs the points
 * and fills in missing derived values, so the optionals can be dereferenced afterwards. Results
 * that become integers go through saturating_cast, which keeps out-of-range and NaN values
 * defined.
 */
#include "hal_drivers/pump/masterflex.hpp"

#include <cmath>

#include "hal_drivers/numeric.hpp"
#include "kt_protocol/command/types/pump.hpp"

namespace hal_drivers::pump::peristaltic::masterflex::config {

namespace {

using ScalingEntry = kt_protocol::command::types::pump::peristaltic::masterflex::scaling::Command;

// The eight calibration points, each with its member in a set_config scaling entry.
struct Point {
  float MioConfig::*config;
  std::optional<float> ScalingEntry::*entry;
};
// init() and update_points() both walk this table, so a point left out of it would be neither
// repaired nor updated.
constexpr Point kPoints[] = {
    {&MioConfig::rx_adc_ml_min_value_high, &ScalingEntry::rx_adc_ml_min_value_high},
    {&MioConfig::rx_adc_ml_min_value_low, &ScalingEntry::rx_adc_ml_min_value_low},
    {&MioConfig::rx_adc_read_value_high, &ScalingEntry::rx_adc_read_value_high},
    {&MioConfig::rx_adc_read_value_low, &ScalingEntry::rx_adc_read_value_low},
    {&MioConfig::tx_adc_ml_min_value_high, &ScalingEntry::tx_adc_ml_min_value_high},
    {&MioConfig::tx_adc_ml_min_value_low, &ScalingEntry::tx_adc_ml_min_value_low},
    {&MioConfig::tx_adc_write_value_high, &ScalingEntry::tx_adc_write_value_high},
    {&MioConfig::tx_adc_write_value_low, &ScalingEntry::tx_adc_write_value_low},
};

}  // namespace

void MioConfig::init() {
  const MioConfig d;
  for (const Point& p : kPoints)
    if (!std::isfinite(this->*p.config)) this->*p.config = d.*p.config;
  // Six values that are all present are trusted as given, even if a point was just replaced above.
  if (!rx_offset_adc || !rx_offset_ml_min || !rx_slope_ml_min_per_adc || !tx_offset_adc || !tx_offset_ml_min ||
      !tx_slope_ml_min_per_adc)
    calc_vals();
}

void MioConfig::calc_vals() {
  // With the factory points this is 150 / 3000 = 0.05 mL/min per DAC count.
  const float tx_slope =
      (tx_adc_ml_min_value_high - tx_adc_ml_min_value_low) / (tx_adc_write_value_high - tx_adc_write_value_low);
  const float rx_slope =
      (rx_adc_ml_min_value_high - rx_adc_ml_min_value_low) / (rx_adc_read_value_high - rx_adc_read_value_low);
  tx_slope_ml_min_per_adc = tx_slope;
  rx_slope_ml_min_per_adc = rx_slope;
  // The DAC value at zero flow: 1000 - 0 / 0.05 = 1000 with the factory points.
  tx_offset_adc = tx_adc_write_value_low - tx_adc_ml_min_value_low / tx_slope;
  tx_offset_ml_min = tx_adc_ml_min_value_high - tx_adc_write_value_high * tx_slope;
  rx_offset_ml_min = rx_adc_ml_min_value_high - rx_adc_read_value_high * rx_slope;
  // The reading at zero flow, about 986 - 7.6 / 0.04787 = 827 with the factory points.
  rx_offset_adc = rx_adc_read_value_low - rx_adc_ml_min_value_low / rx_slope;
}

void MioConfig::update_points(const ScalingEntry& points) {
  for (const Point& p : kPoints)
    if (points.*p.entry) this->*p.config = *(points.*p.entry);
}

std::uint16_t MioConfig::get_rx_adc_offset() {
  init();
  return saturating_cast<std::uint16_t>(*rx_offset_adc);
}

std::uint16_t MioConfig::ml_min_to_tx_adc(float ml_min) {
  init();
  // For 15 mL/min the factory line gives 1000 + 15 / 0.05 = 1300.
  return saturating_cast<std::uint16_t>(*tx_offset_adc + ml_min / *tx_slope_ml_min_per_adc);
}

float MioConfig::rx_adc_to_ml_min(std::uint16_t reading) {
  init();
  return *rx_offset_ml_min + *rx_slope_ml_min_per_adc * static_cast<float>(reading);
}

std::uint64_t MioConfig::ml_to_accumulator_target(double ml) {
  init();
  // 60000 is the milliseconds in a minute, since the slope is per minute and the accumulator
  // counts ms. One mL is about 20.89 x 60000 = 1.25 million; a negative volume gives 0.
  return saturating_cast<std::uint64_t>(1.0 / static_cast<double>(*rx_slope_ml_min_per_adc) * ml * 60000.0);
}

}  // namespace hal_drivers::pump::peristaltic::masterflex::config
