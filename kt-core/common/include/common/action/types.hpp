// Action payloads of particular drives and boards:
//   tricontinent::set_plunger       code 10: the plunger byte, per channel
//   tricontinent::initialize        code 9: not per channel; exactly 16 switches,
//                                   each true, false or null
//   masterflex::set_calibration     code 8: {"point", "step", "ml_min"} or [point, step,
//                                   ml_min] per channel; "ml_min" may be null or absent
//   kestrane::calc_frequency        code 8: the calibration request byte, per channel
//   test_device::set_roc            code 65536: an integer 0 to 65535, per channel
#pragma once

#include "common/action/command.hpp"
#include "kit/record.hpp"
#include "kt_protocol/command/types/pump.hpp"
#include "kt_protocol/command/types/test_device.hpp"

namespace common::action::types {

namespace pump::syringe::tricontinent {

namespace set_plunger {
using Command = kt_protocol::command::types::pump::syringe::tricontinent::set_plunger::Command;
using ActionCommand = action::ActionCommand<Command>;
}  // namespace set_plunger

namespace initialize {
using Commands = kt_protocol::command::types::pump::syringe::tricontinent::initialize::Commands;

// The one payload that is not per channel: "commands" holds the 16 switches, first
// switch first; on the wire they become one 16-bit word.
struct ActionCommand {
  Commands commands;

  const Commands& to_commands() const { return commands; }

  friend bool operator==(const ActionCommand&, const ActionCommand&) = default;
  static constexpr auto kit_record() {
    return kit::record("ActionCommand", kit::field("commands", &ActionCommand::commands));
  }
};
}  // namespace initialize

}  // namespace pump::syringe::tricontinent

namespace pump::peristaltic::masterflex::set_calibration {
using Command = kt_protocol::command::types::pump::peristaltic::masterflex::set_calibration::Command;
// Entries in their struct form (named members), not as tuples.
using ActionCommand = action::ActionCommand<Command, Command>;
}  // namespace pump::peristaltic::masterflex::set_calibration

namespace pump::peristaltic::kestrane::calc_frequency {
using Command = kt_protocol::command::types::pump::peristaltic::kestrane::calc_frequency::Command;
using ActionCommand = action::ActionCommand<Command>;
}  // namespace pump::peristaltic::kestrane::calc_frequency

namespace test_device::set_roc {
using Command = kt_protocol::command::types::test_device::set_roc::Command;
using ActionCommand = action::ActionCommand<Command>;
}  // namespace test_device::set_roc

}  // namespace common::action::types
