// The protocol test device's payloads.
#pragma once

#include <cstdint>

#include "kit/record.hpp"
#include "kt_protocol/command/json.hpp"
#include "kt_protocol/command/list.hpp"

namespace kt_protocol::command::types::test_device {

// Code 257, sent by the system and sent back by the device: the rate of change to set.
namespace set_roc {
struct Command {
  std::uint16_t roc = 0;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() { return kit::record("Command", kit::field("roc", &Command::roc)); }
};
using Commands = CommandList<Command>;
using CommandT = command::CommandT<Command>;
using CommandsV = command::CommandsV<Command>;
}  // namespace set_roc

// Code 6, status list.
namespace status {
struct Command {
  std::uint16_t roc = 0;
  std::uint32_t value = 0;

  friend bool operator==(const Command&, const Command&) = default;
  static constexpr auto kit_record() {
    return kit::record("Command", kit::field("roc", &Command::roc), kit::field("value", &Command::value));
  }
};
using Commands = StatusList<Command>;
}  // namespace status

}  // namespace kt_protocol::command::types::test_device
