// The Kestrane optical-density probe's set_config (code 1, both ways).
#pragma once

#include <array>
#include <optional>

#include "kit/record.hpp"
#include "kt_protocol/text.hpp"

namespace kt_protocol::command::types::optical_density::kestrane {

namespace config {
// A transmitted-light count and the optical density and McFarland value that belong to it.
struct CalibrationPoint {
  float tx = 0;
  float od = 0;
  float mcfarland = 0;

  friend bool operator==(const CalibrationPoint&, const CalibrationPoint&) = default;
  static constexpr auto kit_record() {
    return kit::record("CalibrationPoint", kit::field("tx", &CalibrationPoint::tx),
                       kit::field("od", &CalibrationPoint::od), kit::field("mcfarland", &CalibrationPoint::mcfarland));
  }
};

struct OptionalCalibrationPoint {
  std::optional<float> tx;
  std::optional<float> od;
  std::optional<float> mcfarland;

  friend bool operator==(const OptionalCalibrationPoint&, const OptionalCalibrationPoint&) = default;
  static constexpr auto kit_record() {
    return kit::record("OptionalCalibrationPoint", kit::field("tx", &OptionalCalibrationPoint::tx),
                       kit::field("od", &OptionalCalibrationPoint::od),
                       kit::field("mcfarland", &OptionalCalibrationPoint::mcfarland));
  }
};

using CalibrationPoints = std::array<CalibrationPoint, 5>;
}  // namespace config

namespace set_config {
inline constexpr std::size_t kChannels = 3;
inline constexpr std::size_t kPoints = 5;

// On the wire the two blocks have no counts: always three channels by five points,
// whatever the probe's channel count.
struct Commands {
  std::optional<Text<32>> name;
  // The stored calibration; the system always sends it absent.
  std::optional<std::array<config::CalibrationPoints, kChannels>> calibration;
  // The calibration points to change.
  std::optional<std::array<std::array<std::optional<config::OptionalCalibrationPoint>, kPoints>, kChannels>> update;

  friend bool operator==(const Commands&, const Commands&) = default;
  static constexpr auto kit_record() {
    return kit::record("Commands", kit::field("name", &Commands::name),
                       kit::field("calibration", &Commands::calibration), kit::field("update", &Commands::update));
  }
};
}  // namespace set_config

}  // namespace kt_protocol::command::types::optical_density::kestrane
