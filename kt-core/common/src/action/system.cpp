/*
 * Builds actions for pinch valves and pumps from an output given as a double. Each builder makes a
 * payload for the given number of channels, fills at most one of them and pairs it with the device
 * id and the matching code. Values pass through output_to_f32 on their way into the payload.
 */
#include "common/action/system.hpp"

#include <cmath>
#include <limits>

namespace common::action {

float output_to_f32(double output) noexcept {
  // A double beyond the float range does not convert (undefined behaviour); NaN and the
  // infinities do.
  constexpr double kMax = std::numeric_limits<float>::max();
  // The largest float is about 3.4e38, so 1e39 becomes infinity here rather than reaching the
  // cast.
  if (output > kMax) return std::numeric_limits<float>::infinity();
  if (output < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(output);
}

Action<valve::pinch::set_position::ActionCommand> pinch_output_action(std::uint8_t device_id, std::size_t channels,
                                                                      std::optional<std::size_t> channel,
                                                                      double opening) {
  auto payload = valve::pinch::set_position::ActionCommand::make(channels);
  // Without a channel the payload stays as make built it, and the action is returned all the same.
  if (channel) payload.set(*channel, {output_to_f32(opening)});
  return {device_id, Code::SetPosition, std::move(payload)};
}

Action<pump::change_speed::ActionCommand> change_speed_output_action(std::uint8_t device_id, std::size_t channels,
                                                                     std::optional<std::size_t> channel,
                                                                     std::uint8_t rate_units, double rate) {
  auto payload = pump::change_speed::ActionCommand::make(channels);
  // The rate is narrowed but not converted between units; rate_units travels beside it unchanged.
  if (channel) payload.set(*channel, {rate_units, output_to_f32(rate)});
  return {device_id, Code::ChangeSpeed, std::move(payload)};
}

Action<pump::start::ActionCommand> start_output_action(std::uint8_t device_id, std::size_t channels,
                                                       std::optional<std::size_t> channel, std::uint8_t rate_units,
                                                       double rate, std::uint8_t live_status) {
  // The direction is not a parameter: start_direction derives it from live_status when a channel
  // is set.
  auto payload = pump::start::ActionCommand::make(channels);
  if (channel)
    payload.set(*channel, pump::start::continuous(start_direction(live_status), rate_units, output_to_f32(rate)));
  return {device_id, Code::Start, std::move(payload)};
}

}  // namespace common::action
