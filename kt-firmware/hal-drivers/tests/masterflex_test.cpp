/*
 * Checks the pump calibration: the factory scaling, the fallback for non-finite points and the
 * partial update from a scaling entry. The conversions fill in the derived values as a side
 * effect, and the tests use that.
 */
#include "hal_drivers/pump/masterflex.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "kt_protocol/command/types/pump.hpp"

namespace hal_drivers::pump::peristaltic::masterflex::config {
namespace {

TEST(MioConfig, DefaultScaling) {
  MioConfig c;
  struct Case {
    float ml_min;
    std::uint16_t dac;
  };
  // -60 would give 1000 - 1200 = -200 and is held at 0; 1e9 is held at 65535.
  for (const Case& k : {Case{15, 1300}, Case{0, 1000}, Case{150, 4000}, Case{-60, 0}, Case{1e9f, 65535}}) {
    SCOPED_TRACE(k.ml_min);
    EXPECT_EQ(c.ml_min_to_tx_adc(k.ml_min), k.dac);
  }
  // Safe to dereference only because the conversions above have run init().
  EXPECT_FLOAT_EQ(*c.tx_slope_ml_min_per_adc, 0.05f);
  EXPECT_FLOAT_EQ(*c.rx_slope_ml_min_per_adc, 142.4f / 2975.0f);
  EXPECT_FLOAT_EQ(c.rx_adc_to_ml_min(3961), 150.0f);
  EXPECT_EQ(c.get_rx_adc_offset(), static_cast<std::uint16_t>(986.0f - 7.6f / (142.4f / 2975.0f)));
  const double slope = 142.4f / 2975.0f;
  // Goes through float and then double in the same order as the code, so both sides truncate the
  // same number.
  EXPECT_EQ(c.ml_to_accumulator_target(1.0), static_cast<std::uint64_t>(1.0 / static_cast<double>(static_cast<float>(slope)) * 60000.0));
  EXPECT_EQ(c.ml_to_accumulator_target(-1.0), 0u);
}

TEST(MioConfig, NonFiniteFallsBackAndDerivedValuesAreKept) {
  MioConfig c;
  c.tx_adc_write_value_low = NAN;
  c.init();
  EXPECT_EQ(c.tx_adc_write_value_low, 1000.0f);
  MioConfig given;
  given.tx_offset_adc = 5;
  given.tx_slope_ml_min_per_adc = 1;
  given.rx_offset_adc = 0;
  given.rx_offset_ml_min = 0;
  given.rx_slope_ml_min_per_adc = 1;
  given.tx_offset_ml_min = 0;
  // 5 + 10 / 1 = 15, whereas the factory points would give 1200.
  EXPECT_EQ(given.ml_min_to_tx_adc(10), 15) << "complete derived values are used unchanged";
}

TEST(MioConfig, ScalingEntryUpdatesOnlyThePointsItCarries) {
  MioConfig c;
  // Fills in the derived values first, so that the comparison below can show update_points()
  // leaves them alone.
  c.calc_vals();
  const MioConfig before = c;
  kt_protocol::command::types::pump::peristaltic::masterflex::scaling::Command points;
  points.masterflex_sn = *kt_protocol::Text<16>::from("SN1");
  points.tx_adc_write_value_high = 3000.0f;
  points.rx_adc_ml_min_value_low = 5.0f;
  c.update_points(points);
  MioConfig expected = before;
  expected.tx_adc_write_value_high = 3000.0f;
  expected.rx_adc_ml_min_value_low = 5.0f;
  EXPECT_EQ(c, expected) << "the other points and the derived values are kept";
  c.update_points({});
  EXPECT_EQ(c, expected) << "an empty entry changes nothing";
}

}  // namespace
}  // namespace hal_drivers::pump::peristaltic::masterflex::config
