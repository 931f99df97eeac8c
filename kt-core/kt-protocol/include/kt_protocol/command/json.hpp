// The JSON forms of command entries and command lists, as the action model reads
// and writes them.
//
// CommandT<C>: the tuple form of a command: an array of its fields in declaration
//   order ("tuple struct CommandT with 6 elements" when the length is wrong), or,
//   for a command of a single field, that bare value. Debug "CommandT(a, b)".
// CommandsV<C>: a command list in JSON: one element per channel, null or a
//   CommandT. Debug "CommandsV([...])". A command whose fields have names in JSON
//   (the MasterFlex calibration step) lists its entries in their struct form
//   instead: CommandsV<C, C>, each entry an object with named members or the array
//   of its members ("struct Command with 3 elements").
//
// Both wrap the wire type, so nothing is declared twice: a CommandT<C> is a C.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kit/serde.hpp"
#include "kt_protocol/command/list.hpp"

namespace kt_protocol::command {

template <kit::Described C>
struct CommandT {
  C command;

  friend bool operator==(const CommandT&, const CommandT&) = default;
};

template <kit::Described C, class Entry = CommandT<C>>
struct CommandsV {
  std::vector<std::optional<Entry>> commands;

  // n channels, each left alone.
  static CommandsV make(std::size_t n) {
    CommandsV v;
    v.commands.resize(n);
    return v;
  }

  // The wire list with the same entries.
  CommandList<C> to_commands() const {
    CommandList<C> out;
    out.commands.reserve(commands.size());
    for (const auto& entry : commands) {
      if (entry) out.commands.emplace_back(command_of(*entry));
      else out.commands.emplace_back(std::nullopt);
    }
    return out;
  }

  static const C& command_of(const CommandT<C>& entry) { return entry.command; }
  static const C& command_of(const C& entry) { return entry; }

  friend bool operator==(const CommandsV&, const CommandsV&) = default;
};

}  // namespace kt_protocol::command

template <kit::Described C>
struct kit::Codec<kt_protocol::command::CommandT<C>> {
  using T = kt_protocol::command::CommandT<C>;
  static constexpr std::size_t N = kit::record_of<C>.size;

  template <std::size_t I>
  using FieldType = typename std::remove_cvref_t<decltype(std::get<I>(kit::record_of<C>.fields))>::value_type;

  static std::string expecting() {
    return "tuple struct CommandT with " + std::to_string(N) + (N == 1 ? " element" : " elements");
  }

  static kit::Status read(const kit::Value& v, T& out) {
    if constexpr (N == 1) {
      return kit::Codec<FieldType<0>>::read(v, std::get<0>(kit::record_of<C>.fields).get(out.command));
    } else {
      if (!v.is_array()) return std::unexpected(kit::invalid_type(v, "tuple struct CommandT"));
      const auto& items = v.as_array();
      kit::Status status{};
      kit::all_fields<C>([&](const auto& f, auto index) {
        if (index >= items.size()) {
          status = std::unexpected(kit::invalid_length(index, expecting()));
          return false;
        }
        status = kit::Codec<typename std::remove_cvref_t<decltype(f)>::value_type>::read(items[index],
                                                                                          f.get(out.command));
        if (!status) kit::place_within(status.error(), items[index], true);
        return status.has_value();
      });
      if (status && items.size() > N) return std::unexpected(kit::extra_element(items.size(), items[N]));
      return status;
    }
  }

  static kit::Value write(const T& t) {
    if constexpr (N == 1) {
      return kit::Codec<FieldType<0>>::write(std::get<0>(kit::record_of<C>.fields).get(t.command));
    } else {
      kit::Array a;
      a.reserve(N);
      kit::for_each_field<C>([&](const auto& f, auto) {
        a.push_back(kit::Codec<typename std::remove_cvref_t<decltype(f)>::value_type>::write(f.get(t.command)));
      });
      return kit::Value(std::move(a));
    }
  }

  static void debug(std::string& out, const T& t) {
    out += "CommandT(";
    kit::for_each_field<C>([&](const auto& f, auto index) {
      if (index) out += ", ";
      kit::Codec<typename std::remove_cvref_t<decltype(f)>::value_type>::debug(out, f.get(t.command));
    });
    out += ')';
  }
};

template <kit::Described C, class Entry>
struct kit::Codec<kt_protocol::command::CommandsV<C, Entry>> {
  using T = kt_protocol::command::CommandsV<C, Entry>;
  using Inner = std::vector<std::optional<Entry>>;
  static kit::Status read(const kit::Value& v, T& out) { return kit::Codec<Inner>::read(v, out.commands); }
  static kit::Value write(const T& l) { return kit::Codec<Inner>::write(l.commands); }
  static void debug(std::string& out, const T& l) {
    out += "CommandsV(";
    kit::Codec<Inner>::debug(out, l.commands);
    out += ')';
  }
};
