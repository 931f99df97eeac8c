// The two-point calibration of one analogue (MIO) pump channel: flow in mL/min against
// ADC readings (measured speed) and DAC values (commanded speed).
//
// The eight calibration points are required in the structured form; the six derived
// values may be absent (they are computed from the points when first needed). A default
// value-initialised MioConfig holds the factory calibration with no derived values.
#pragma once

#include <cstdint>
#include <optional>

#include "kit/record.hpp"
#include "kit/serde.hpp"

namespace kt_protocol::command::types::pump::peristaltic::masterflex::scaling {
struct Command;
}  // namespace kt_protocol::command::types::pump::peristaltic::masterflex::scaling

namespace hal_drivers::pump::peristaltic::masterflex::config {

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

  // Replaces non-finite calibration points by their defaults and, when any derived
  // value is missing, computes all six. Every conversion below runs it first.
  void init();
  // Computes the six derived values from the points (single precision).
  void calc_vals();
  // Takes the calibration points a set_config scaling entry carries and keeps the others;
  // the serial number is not the calibration's, and the derived values are left as they
  // are (callers that convert next run calc_vals()).
  void update_points(
      const kt_protocol::command::types::pump::peristaltic::masterflex::scaling::Command& points);
  // rx_offset_adc as a count: negative and NaN give 0, above 65535 gives 65535.
  std::uint16_t get_rx_adc_offset();
  // The DAC value for a flow: tx_offset_adc + flow / tx_slope, saturated like above.
  std::uint16_t ml_min_to_tx_adc(float ml_min);
  float rx_adc_to_ml_min(std::uint16_t reading);
  // ADC counts x ms that make up `ml` (1 / rx_slope x ml x 60000, double precision),
  // saturated to the accumulator's 64 bits.
  std::uint64_t ml_to_accumulator_target(double ml);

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

}  // namespace hal_drivers::pump::peristaltic::masterflex::config

#include "kt_protocol/device/pump.hpp"

namespace hal_drivers::pump::peristaltic::masterflex {

// The live state of one analogue channel.
struct Status {
  std::uint16_t rx_adc_value = 0;  // last averaged ADC reading
  bool running = false;            // the pump's running feedback, as read at the last tick
  std::uint16_t speed = 0;
  std::uint16_t speed_cache = 0;
  // ADC counts x ms integrated while running. 64 bits: at the ADC's full scale that is
  // over 100 000 years of pumping, so no wider sum is needed on a 32-bit target.
  std::uint64_t accumulator = 0;
  std::optional<std::uint64_t> accumulator_target;
  bool accumulate = true;
  std::optional<std::uint64_t> last_tick;  // ms of the last ADC reading
  kt_protocol::device::pump::peristaltic::Status direction = kt_protocol::device::pump::peristaltic::Status::Stopped;
  std::uint16_t rx_adc_offset = 0;
  std::optional<std::uint64_t> set_run_pending;  // monotonic ms after which run is asserted
};

}  // namespace hal_drivers::pump::peristaltic::masterflex
