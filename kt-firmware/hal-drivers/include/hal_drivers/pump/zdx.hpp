// One channel of the ZD4 six-channel pump module: its configuration (only `rev_per_ml`
// takes part in conversions; the rest is stored and reported) and its reported state.
#pragma once

#include <cstdint>
#include <optional>

#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kt_protocol/device/pump.hpp"
#include "kt_protocol/text.hpp"

namespace hal_drivers::pump::peristaltic::zdx {

struct ZdxConfig {
  float rev_per_ml = 24.0f;
  float frequency_scaling = 1.21f;
  float tubing_length_mm = 300.0f;
  float tubing_id_mm = 1.0f;
  kt_protocol::Text<24> tubing_material;

  // Full steps for a finite run, as microsteps (<< 8, high bits lost). Unit codes:
  // 0 steps, 1 seconds, 2 minutes, 3 degrees, 4 mL, 5 uL, 6 revolutions (gives 0).
  std::uint64_t finite_value_to_usteps(std::uint8_t finite_units, float value, float rpm) const;
  // Rate units 0 rpm, 1 uL/min, 2 uL/h, 3 mL/min, 4 mL/h; other codes give none.
  std::optional<float> rate_to_rpm(std::uint8_t rate_units, float rate) const;

  friend bool operator==(const ZdxConfig&, const ZdxConfig&) = default;
  static constexpr auto kit_record() {
    return kit::record("ZdxConfig", kit::field("rev_per_ml", &ZdxConfig::rev_per_ml),
                       kit::field("frequency_scaling", &ZdxConfig::frequency_scaling),
                       kit::field("tubing_length_mm", &ZdxConfig::tubing_length_mm),
                       kit::field("tubing_id_mm", &ZdxConfig::tubing_id_mm),
                       kit::field("tubing_material", &ZdxConfig::tubing_material));
  }
};

struct ZdxStatus {
  float rpm = 0;
  std::int32_t position = 0;  // full steps
  kt_protocol::device::pump::peristaltic::Status status = kt_protocol::device::pump::peristaltic::Status::Stopped;
  friend bool operator==(const ZdxStatus&, const ZdxStatus&) = default;
};

struct Zdx {
  ZdxConfig config;
  ZdxStatus status;
};

}  // namespace hal_drivers::pump::peristaltic::zdx
