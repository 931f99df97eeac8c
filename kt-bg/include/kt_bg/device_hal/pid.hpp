// One evaluation of one PID controller: the control law with its gain schedule, dead
// zone, term limits, rate limit and output limits, and the run state it leaves behind.
// Pure: no devices, no bus, no clock; the PID tick feeds it the readings and the tick's
// instant.
#pragma once

#include <optional>

#include "kt_bg/time.hpp"
#include "kt_types/pid/controller.hpp"

namespace kt_bg::device_hal::pid {

// Evaluates `pid` at `now` with the process value `y` and, when the output device has
// one, its present control value `c`. Gives the new output, or none when the
// controller is disabled, initialising (first evaluation), waiting out its update
// interval, has no applicable schedule entry, or is inside its dead zone. The run state
// (last_tick, active_schedule, last_input, last_output, integral_term) is updated as
// each of those cases requires. Values are used as configured: NaN passes every clamp,
// and the output may be non-finite.
std::optional<double> evaluate(kt_types::pid::controller::Pid& pid, Instant now, double y, std::optional<double> c);

}  // namespace kt_bg::device_hal::pid
