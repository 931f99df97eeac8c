// Actions the system builds itself: the output of a PID controller, and the resume of a
// pump after an emergency stop. They travel as JSON actions like any other (to_value(),
// to_json(): compact, members in order, "record" null), e.g. a pinch valve with two
// channels and the output 0.5 on channel 1:
//   {"device_id":3,"action":6,"record":null,"command":{"commands":[null,0.5]}}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/action/action.hpp"
#include "common/action/pump.hpp"
#include "common/action/valve.hpp"

namespace common::action {

// A PID output as the value of a 32-bit command: out of range gives an infinity, as
// JSON numbers do when they are read as f32.
float output_to_f32(double output) noexcept;

// Each builder below makes a list of `channels` entries and sets the one at `channel`: a
// channel beyond the count grows the list up to it; none sets no entry (a PID output
// whose channel the device no longer has).

// Code 6 for a pinch valve: the opening at `channel`.
Action<valve::pinch::set_position::ActionCommand> pinch_output_action(std::uint8_t device_id, std::size_t channels,
                                                                      std::optional<std::size_t> channel,
                                                                      double opening);

// Code 5 for a peristaltic pump: [rate_units, rate] at `channel`.
Action<pump::change_speed::ActionCommand> change_speed_output_action(std::uint8_t device_id, std::size_t channels,
                                                                     std::optional<std::size_t> channel,
                                                                     std::uint8_t rate_units, double rate);

// Code 3 for a peristaltic pump: a continuous start at `rate` at `channel`, turning
// counter-clockwise (2) when the channel's live status is clockwise (1), else clockwise (1).
Action<pump::start::ActionCommand> start_output_action(std::uint8_t device_id, std::size_t channels,
                                                       std::optional<std::size_t> channel, std::uint8_t rate_units,
                                                       double rate, std::uint8_t live_status);

// The direction a PID start takes from the channel's live status.
constexpr std::uint8_t start_direction(std::uint8_t live_status) noexcept { return live_status == 1 ? 2 : 1; }

}  // namespace common::action
