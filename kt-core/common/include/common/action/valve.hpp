// Valve action payloads (code 6), one optional command per channel:
//   pinch::set_position     the opening, a number from 0.0 (closed) to 1.0 (open)
//   solenoid::set_position  the position, a byte
//   rotary::set_position    [port, second byte|null] (syringe pump's rotary valve)
#pragma once

#include "common/action/command.hpp"
#include "kt_protocol/command/valve.hpp"

namespace common::action::valve {

namespace pinch::set_position {
using Command = kt_protocol::command::valve::pinch::set_position::Command;
using ActionCommand = action::ActionCommand<Command>;
}  // namespace pinch::set_position

namespace solenoid::set_position {
using Command = kt_protocol::command::valve::solenoid::set_position::Command;
using ActionCommand = action::ActionCommand<Command>;
}  // namespace solenoid::set_position

namespace rotary::set_position {
using Command = kt_protocol::command::valve::rotary::set_position::Command;
using ActionCommand = action::ActionCommand<Command>;
}  // namespace rotary::set_position

}  // namespace common::action::valve
