// InterfaceMessage: the unit that travels between a device model and the worker of its
// interface (CAN, serial, Ethernet, the peripheral layer) or the simulation tick.
//
// Every message that carries a frame holds its 4096-byte buffer by value (a little
// over 4 KiB per message); copying copies the frame bytes up to the frame's length.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/device/base.hpp"
#include "common/device/interface.hpp"
#include "common/device/user.hpp"
#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kt_protocol/data.hpp"
#include "kt_protocol/protocol/v1.hpp"

namespace common::interface {

// A monotonic instant (never the wall clock): the time of a simulation tick, or the
// moment the CAN worker first took a message.
struct Instant {
  std::chrono::steady_clock::time_point at{};

  static Instant now() { return {std::chrono::steady_clock::now()}; }
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// The addressed frame of the bus interfaces.
struct Message {
  user::UserId user_id;
  std::uint8_t device_id = 0;
  kt_protocol::Data data;
  // Empty when built by a device model; the CAN worker stamps it the first time it
  // takes the message and leaves an existing stamp alone.
  std::optional<Instant> interval;
  // CAN only: write the frame again every `period_ms` until the next message for the
  // device; none is a one-shot write (so is 0).
  std::optional<std::uint32_t> period_ms;

  friend bool operator==(const Message&, const Message&) = default;
  static constexpr auto kit_record() {
    return kit::record("Message", kit::field("user_id", &Message::user_id),
                       kit::field("device_id", &Message::device_id), kit::field("data", &Message::data),
                       kit::field("interval", &Message::interval), kit::field("period_ms", &Message::period_ms));
  }
};

struct EthernetMessage {
  Message message;
  friend bool operator==(const EthernetMessage&, const EthernetMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("EthernetMessage", kit::field("message", &EthernetMessage::message));
  }
};

struct SerialMessage {
  Message message;
  friend bool operator==(const SerialMessage&, const SerialMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("SerialMessage", kit::field("message", &SerialMessage::message));
  }
};

struct CanMessage {
  Message message;
  friend bool operator==(const CanMessage&, const CanMessage&) = default;
  static constexpr auto kit_record() { return kit::record("CanMessage", kit::field("message", &CanMessage::message)); }
};

using ProtocolCommandMessage = kt_protocol::protocol::v1::ProtocolCommandMessage;

// One variant per interface, in this order. Debug: "Can(CanMessage { message: ... })".
struct InterfaceMessage
    : kit::Enum<kit::Case<"Ethernet", EthernetMessage>, kit::Case<"Serial", SerialMessage>,
                kit::Case<"Sim", Instant>, kit::Case<"Can", CanMessage>,
                kit::Case<"Pal", ProtocolCommandMessage>, kit::Case<"Virtual">> {
  using Enum::Enum;

  // A Sim message stamped now: the simulation tick hands one to every simulated device.
  static InterfaceMessage tick() { return Instant::now(); }

  // The message for a device, by its interface: Sim with the current instant; Can,
  // Ethernet or Serial with the device's user and id, an empty frame and no interval;
  // Pal with the device's id and an empty frame; Virtual.
  static InterfaceMessage from_base(const device::DeviceBase& base);
  // The same with `data` as the frame; Sim and Virtual drop it.
  static InterfaceMessage from_base(const device::DeviceBase& base, const kt_protocol::Data& data);

  friend bool operator==(const InterfaceMessage& a, const InterfaceMessage& b) {
    return a.as_variant() == b.as_variant();
  }
};

}  // namespace common::interface

namespace kit {

// Debug in the form of a monotonic instant of the host: "Instant { tv_sec: 12, tv_nsec: 5 }".
template <>
struct Codec<common::interface::Instant> {
  static void debug(std::string& out, const common::interface::Instant& t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.at.time_since_epoch()).count();
    out += "Instant { tv_sec: " + std::to_string(ns / 1'000'000'000) +
           ", tv_nsec: " + std::to_string(ns % 1'000'000'000) + " }";
  }
};

}  // namespace kit
