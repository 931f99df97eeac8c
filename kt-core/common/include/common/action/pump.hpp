// Pump action payloads (codes 3, 4 and 5), one optional command per pump channel:
//   start         [mode, status, rate_units, rate, finite_value|null, finite_units|null]
//   stop          1 stops the channel
//   change_speed  [rate_units, rate]
// Bytes accept only the integers 0 to 255; numbers any JSON number, kept as f32.
#pragma once

#include <cstdint>

#include "common/action/command.hpp"
#include "kt_protocol/command/pump.hpp"

namespace common::action::pump {

namespace start {
using Command = kt_protocol::command::pump::start::Command;
using ActionCommand = action::ActionCommand<Command>;

// A continuous run (no finite part) in `direction` at `rate` in `rate_units`.
constexpr Command continuous(std::uint8_t direction, std::uint8_t rate_units, float rate) {
  return Command{0, direction, rate_units, rate, std::nullopt, std::nullopt};
}
}  // namespace start

namespace stop {
using Command = kt_protocol::command::pump::stop::Command;
using ActionCommand = action::ActionCommand<Command>;
}  // namespace stop

namespace change_speed {
using Command = kt_protocol::command::pump::change_speed::Command;
using ActionCommand = action::ActionCommand<Command>;
}  // namespace change_speed

}  // namespace common::action::pump
