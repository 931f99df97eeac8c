// Sensor action payloads, one optional command per channel:
//   balance::tare               codes 7 (tare) and 11 (zero): 1 asks the channel to act
//   pressure::transducer::tare  code 7: 1 asks the channel to tare
//   ph::set_calibration         code 8: the calibration value, a number (or null)
#pragma once

#include "common/action/command.hpp"
#include "kt_protocol/command/sensor.hpp"

namespace common::action {

namespace balance::tare {
using Command = kt_protocol::command::balance::tare::Command;
using ActionCommand = action::ActionCommand<Command>;
}  // namespace balance::tare

namespace pressure::transducer::tare {
using Command = kt_protocol::command::pressure::transducer::tare::Command;
using ActionCommand = action::ActionCommand<Command>;
}  // namespace pressure::transducer::tare

namespace ph::set_calibration {
using Command = kt_protocol::command::ph::set_calibration::Command;
using ActionCommand = action::ActionCommand<Command>;
}  // namespace ph::set_calibration

}  // namespace common::action
