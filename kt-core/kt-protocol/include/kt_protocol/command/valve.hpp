// Valve payloads: pinch valve, solenoid valve (JSON only), rotary valve.
#pragma once

#include <cstdint>
#include <optional>

#include "kit/record.hpp"
#include "kt_protocol/command/json.hpp"
#include "kt_protocol/command/list.hpp"

namespace kt_protocol::command::valve {

namespace pinch {
// Opening to take (code 256), in the unit of the valve's pct_open.
namespace set_position {
struct Command {
  float position = 0;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() { return kit::record("Command", kit::field("position", &Command::position)); }
};
using Commands = CommandList<Command>;
using CommandT = command::CommandT<Command>;
using CommandsV = command::CommandsV<Command>;
}  // namespace set_position

// Current opening of each valve (code 6, status list).
namespace status {
struct Command {
  float position = 0;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() { return kit::record("Command", kit::field("position", &Command::position)); }
};
using Commands = StatusList<Command>;
}  // namespace status
}  // namespace pinch

// The solenoid valve is simulated only: this command exists in JSON form and no
// frame carries it.
namespace solenoid::set_position {
struct Command {
  std::uint8_t position = 0;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() { return kit::record("Command", kit::field("position", &Command::position)); }
};
using Commands = CommandList<Command>;
using CommandT = command::CommandT<Command>;
using CommandsV = command::CommandsV<Command>;
}  // namespace solenoid::set_position

// Rotary valve of a syringe pump (code 259; the pump sends the list back): the
// port to select and a second byte that travels to the board unread.
namespace rotary::set_position {
struct Command {
  std::uint8_t position = 0;
  std::optional<std::uint8_t> option;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() {
    return kit::record("Command", kit::field("position", &Command::position), kit::field("option", &Command::option));
  }
};
using Commands = CommandList<Command>;
using CommandT = command::CommandT<Command>;
using CommandsV = command::CommandsV<Command>;
}  // namespace rotary::set_position

}  // namespace kt_protocol::command::valve
