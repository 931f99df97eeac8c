// The two shapes of per-channel list that payloads are built from, channel 0 first.
//
// CommandList<C>: a command list - the count, then per channel 0 (leave this
//   channel alone) or 1 followed by that channel's command. A list shorter than
//   the device's channel count leaves the other channels alone.
// StatusList<C>: a status list (replies to and reports of command 6) - the
//   count, then one entry per channel, no presence byte.
//
// Both are the `Commands` type of their command module. On the wire and in JSON
// they are the bare list; their debug form is "Commands([...])".
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "kit/serde.hpp"
#include "kt_protocol/postcard.hpp"

namespace kt_protocol::command {

template <class C>
struct CommandList {
  using value_type = std::optional<C>;
  std::vector<std::optional<C>> commands;

  CommandList() = default;
  CommandList(std::initializer_list<std::optional<C>> items) : commands(items) {}
  explicit CommandList(std::vector<std::optional<C>> items) : commands(std::move(items)) {}

  std::size_t size() const noexcept { return commands.size(); }
  bool empty() const noexcept { return commands.empty(); }
  const std::optional<C>& operator[](std::size_t i) const { return commands[i]; }
  std::optional<C>& operator[](std::size_t i) { return commands[i]; }
  auto begin() const { return commands.begin(); }
  auto end() const { return commands.end(); }
  auto begin() { return commands.begin(); }
  auto end() { return commands.end(); }

  // Cut to at most n channels (pumps and the pinch valve never send entries for
  // channels they do not have).
  void truncate(std::size_t n) {
    if (commands.size() > n) commands.resize(n);
  }

  friend bool operator==(const CommandList&, const CommandList&) = default;
};

template <class C>
struct StatusList {
  using value_type = C;
  std::vector<C> commands;

  StatusList() = default;
  StatusList(std::initializer_list<C> items) : commands(items) {}
  explicit StatusList(std::vector<C> items) : commands(std::move(items)) {}

  std::size_t size() const noexcept { return commands.size(); }
  bool empty() const noexcept { return commands.empty(); }
  const C& operator[](std::size_t i) const { return commands[i]; }
  C& operator[](std::size_t i) { return commands[i]; }
  auto begin() const { return commands.begin(); }
  auto end() const { return commands.end(); }
  auto begin() { return commands.begin(); }
  auto end() { return commands.end(); }

  friend bool operator==(const StatusList&, const StatusList&) = default;
};

}  // namespace kt_protocol::command

namespace kt_protocol::postcard {

template <class C>
struct Binary<command::CommandList<C>> {
  using Inner = std::vector<std::optional<C>>;
  static constexpr std::size_t min_size = 1;
  template <class W>
  static void encode(W& w, const command::CommandList<C>& v) { Binary<Inner>::encode(w, v.commands); }
  static Status decode(Reader& r, command::CommandList<C>& v) { return Binary<Inner>::decode(r, v.commands); }
};

template <class C>
struct Binary<command::StatusList<C>> {
  using Inner = std::vector<C>;
  static constexpr std::size_t min_size = 1;
  template <class W>
  static void encode(W& w, const command::StatusList<C>& v) { Binary<Inner>::encode(w, v.commands); }
  static Status decode(Reader& r, command::StatusList<C>& v) { return Binary<Inner>::decode(r, v.commands); }
};

}  // namespace kt_protocol::postcard

template <class C>
struct kit::Codec<kt_protocol::command::CommandList<C>> {
  using Inner = std::vector<std::optional<C>>;
  static kit::Status read(const kit::Value& v, kt_protocol::command::CommandList<C>& out) {
    return kit::Codec<Inner>::read(v, out.commands);
  }
  static kit::Value write(const kt_protocol::command::CommandList<C>& l) { return kit::Codec<Inner>::write(l.commands); }
  static void debug(std::string& out, const kt_protocol::command::CommandList<C>& l) {
    out += "Commands(";
    kit::Codec<Inner>::debug(out, l.commands);
    out += ')';
  }
};

template <class C>
struct kit::Codec<kt_protocol::command::StatusList<C>> {
  using Inner = std::vector<C>;
  static kit::Status read(const kit::Value& v, kt_protocol::command::StatusList<C>& out) {
    return kit::Codec<Inner>::read(v, out.commands);
  }
  static kit::Value write(const kt_protocol::command::StatusList<C>& l) { return kit::Codec<Inner>::write(l.commands); }
  static void debug(std::string& out, const kt_protocol::command::StatusList<C>& l) {
    out += "Commands(";
    kit::Codec<Inner>::debug(out, l.commands);
    out += ')';
  }
};
