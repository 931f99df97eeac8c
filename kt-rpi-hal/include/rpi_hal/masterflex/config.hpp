// The two-point calibration of one analogue (MIO) pump channel: flow in mL/min against
// ADC readings (measured speed) and DAC values (commanded speed).
//
// The eight calibration points are required in the structured form; the six derived
// values may be absent (they are computed from the points when first needed). A default
// value-initialised MioConfig holds the factory calibration with no derived values.
#pragma once

#include <optional>

#include "kit/record.hpp"
#include "kit/serde.hpp"

namespace rpi_hal::masterflex::config {

struct MioConfig {
  float rx_adc_ml_min_value_high = 150.0f;
  float rx_adc_ml_min_value_low = 7.6f;
  float rx_adc_read_value_high = 3961.0f;
  float rx_adc_read_value_low = 986.0f;
  float tx_adc_ml_min_value_high = 150.0f;
  float tx_adc_ml_min_value_low = 0.0f;
  float tx_adc_write_value_high = 4000.0f;
  float tx_adc_write_value_low = 1000.0f;
  std::optional<float> rx_offset_adc;
  std::optional<float> rx_offset_ml_min;
  std::optional<float> rx_slope_ml_min_per_adc;
  std::optional<float> tx_offset_adc;
  std::optional<float> tx_offset_ml_min;
  std::optional<float> tx_slope_ml_min_per_adc;

  friend bool operator==(const MioConfig&, const MioConfig&) = default;

  static constexpr auto kit_record() {
    return kit::record("MioConfig", kit::field("rx_adc_ml_min_value_high", &MioConfig::rx_adc_ml_min_value_high),
                       kit::field("rx_adc_ml_min_value_low", &MioConfig::rx_adc_ml_min_value_low),
                       kit::field("rx_adc_read_value_high", &MioConfig::rx_adc_read_value_high),
                       kit::field("rx_adc_read_value_low", &MioConfig::rx_adc_read_value_low),
                       kit::field("tx_adc_ml_min_value_high", &MioConfig::tx_adc_ml_min_value_high),
                       kit::field("tx_adc_ml_min_value_low", &MioConfig::tx_adc_ml_min_value_low),
                       kit::field("tx_adc_write_value_high", &MioConfig::tx_adc_write_value_high),
                       kit::field("tx_adc_write_value_low", &MioConfig::tx_adc_write_value_low),
                       kit::field("rx_offset_adc", &MioConfig::rx_offset_adc),
                       kit::field("rx_offset_ml_min", &MioConfig::rx_offset_ml_min),
                       kit::field("rx_slope_ml_min_per_adc", &MioConfig::rx_slope_ml_min_per_adc),
                       kit::field("tx_offset_adc", &MioConfig::tx_offset_adc),
                       kit::field("tx_offset_ml_min", &MioConfig::tx_offset_ml_min),
                       kit::field("tx_slope_ml_min_per_adc", &MioConfig::tx_slope_ml_min_per_adc));
  }
};

}  // namespace rpi_hal::masterflex::config
