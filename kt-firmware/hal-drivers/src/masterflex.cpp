#include "hal_drivers/pump/masterflex.hpp"

#include <cmath>

#include "hal_drivers/numeric.hpp"
#include "kt_protocol/command/types/pump.hpp"

namespace hal_drivers::pump::peristaltic::masterflex::config {

void MioConfig::init() {
  const MioConfig d;
  auto fix = [](float& v, float def) {
    if (!std::isfinite(v)) v = def;
  };
  fix(rx_adc_ml_min_value_high, d.rx_adc_ml_min_value_high);
  fix(rx_adc_ml_min_value_low, d.rx_adc_ml_min_value_low);
  fix(rx_adc_read_value_high, d.rx_adc_read_value_high);
  fix(rx_adc_read_value_low, d.rx_adc_read_value_low);
  fix(tx_adc_ml_min_value_high, d.tx_adc_ml_min_value_high);
  fix(tx_adc_ml_min_value_low, d.tx_adc_ml_min_value_low);
  fix(tx_adc_write_value_high, d.tx_adc_write_value_high);
  fix(tx_adc_write_value_low, d.tx_adc_write_value_low);
  if (!rx_offset_adc || !rx_offset_ml_min || !rx_slope_ml_min_per_adc || !tx_offset_adc || !tx_offset_ml_min ||
      !tx_slope_ml_min_per_adc)
    calc_vals();
}

void MioConfig::calc_vals() {
  const float tx_slope =
      (tx_adc_ml_min_value_high - tx_adc_ml_min_value_low) / (tx_adc_write_value_high - tx_adc_write_value_low);
  const float rx_slope =
      (rx_adc_ml_min_value_high - rx_adc_ml_min_value_low) / (rx_adc_read_value_high - rx_adc_read_value_low);
  tx_slope_ml_min_per_adc = tx_slope;
  rx_slope_ml_min_per_adc = rx_slope;
  tx_offset_adc = tx_adc_write_value_low - tx_adc_ml_min_value_low / tx_slope;
  tx_offset_ml_min = tx_adc_ml_min_value_high - tx_adc_write_value_high * tx_slope;
  rx_offset_ml_min = rx_adc_ml_min_value_high - rx_adc_read_value_high * rx_slope;
  rx_offset_adc = rx_adc_read_value_low - rx_adc_ml_min_value_low / rx_slope;
}

void MioConfig::update_points(
    const kt_protocol::command::types::pump::peristaltic::masterflex::scaling::Command& points) {
  auto set = [](float& field, const std::optional<float>& v) {
    if (v) field = *v;
  };
  set(tx_adc_write_value_low, points.tx_adc_write_value_low);
  set(tx_adc_ml_min_value_low, points.tx_adc_ml_min_value_low);
  set(tx_adc_write_value_high, points.tx_adc_write_value_high);
  set(tx_adc_ml_min_value_high, points.tx_adc_ml_min_value_high);
  set(rx_adc_read_value_low, points.rx_adc_read_value_low);
  set(rx_adc_ml_min_value_low, points.rx_adc_ml_min_value_low);
  set(rx_adc_read_value_high, points.rx_adc_read_value_high);
  set(rx_adc_ml_min_value_high, points.rx_adc_ml_min_value_high);
}

std::uint16_t MioConfig::get_rx_adc_offset() {
  init();
  return saturating_cast<std::uint16_t>(*rx_offset_adc);
}

std::uint16_t MioConfig::ml_min_to_tx_adc(float ml_min) {
  init();
  return saturating_cast<std::uint16_t>(*tx_offset_adc + ml_min / *tx_slope_ml_min_per_adc);
}

float MioConfig::rx_adc_to_ml_min(std::uint16_t reading) {
  init();
  return *rx_offset_ml_min + *rx_slope_ml_min_per_adc * static_cast<float>(reading);
}

std::uint64_t MioConfig::ml_to_accumulator_target(double ml) {
  init();
  return saturating_cast<std::uint64_t>(1.0 / static_cast<double>(*rx_slope_ml_min_per_adc) * ml * 60000.0);
}

}  // namespace hal_drivers::pump::peristaltic::masterflex::config
