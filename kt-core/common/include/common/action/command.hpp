// ActionCommand: the payload of every action code from 3 up, one optional command per
// device channel (index = channel number), wrapping the JSON list of the protocol
// command module of the same name.
//
// JSON: {"commands": [null, <entry>, ...]}, null for a channel left alone; each entry in
// its module's form (a bare value for one-field commands, an array for tuples, an object
// for the MasterFlex calibration step). Reading also takes the array form [[...]]
// ("struct ActionCommand with 1 element"); other members are ignored; "commands" is
// required. Debug: "ActionCommand { commands: CommandsV([...]) }".
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kt_protocol/command/json.hpp"
#include "kt_protocol/command/list.hpp"

namespace common::action {

template <kit::Described C, class Entry = kt_protocol::command::CommandT<C>>
struct ActionCommand {
  using Command = C;
  using CommandsV = kt_protocol::command::CommandsV<C, Entry>;

  CommandsV commands;

  // `ActionCommand::new`: n channels, each left alone.
  static ActionCommand make(std::size_t n) { return ActionCommand{CommandsV::make(n)}; }

  // Puts a command at one channel. A channel beyond the list grows it, so that the
  // device refuses the entry with its own channel-range error instead of the entry
  // being lost.
  ActionCommand& set(std::size_t channel, const C& command) {
    if (channel >= commands.commands.size()) commands.commands.resize(channel + 1);
    commands.commands[channel] = entry_of(command);
    return *this;
  }

  // The protocol's per-channel list with the same entries (what a real device encodes).
  kt_protocol::command::CommandList<C> to_commands() const { return commands.to_commands(); }

  // A per-channel list that a device reported back, entry by entry, so that it can be
  // applied exactly as if it had come as an action.
  static ActionCommand from_commands(const kt_protocol::command::CommandList<C>& list) {
    ActionCommand out;
    out.commands.commands.reserve(list.size());
    for (const auto& entry : list) {
      if (entry) out.commands.commands.emplace_back(entry_of(*entry));
      else out.commands.commands.emplace_back(std::nullopt);
    }
    return out;
  }

  friend bool operator==(const ActionCommand&, const ActionCommand&) = default;
  static constexpr auto kit_record() {
    return kit::record("ActionCommand", kit::field("commands", &ActionCommand::commands));
  }

 private:
  static Entry entry_of(const C& command) {
    if constexpr (std::is_same_v<Entry, C>) return command;
    else return Entry{command};
  }
};

}  // namespace common::action
