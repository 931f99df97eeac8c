// The byte framing of a serial line to the device boards.
//
// Boards end every unit with the three bytes 00 0D 0A: a protocol v1 frame (from its
// start byte 0x01) or a log line (from '['). The controller ends each frame it writes
// with one 0x0A. Only the exact triple ends a received unit; a v1 frame holds no 0x00
// before the one that closes its payload, so the triple cannot occur inside one.
//
// The codec is a plain value of one worker: no locks, no I/O, no clock of its own (the
// caller passes the receive instant).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kit/enum.hpp"
#include "kt_bg/time.hpp"

namespace kt_bg::comm::serial::codec {

// A unit as received, from its start byte through the terminator. Unknown (a unit
// without start byte) is never produced: such units are dropped.
struct SerialMessage : kit::Enum<kit::Case<"Data", std::vector<std::uint8_t>>,
                                 kit::Case<"Log", std::vector<std::uint8_t>>,
                                 kit::Case<"Unknown", std::vector<std::uint8_t>>> {
  using Enum::Enum;
  friend bool operator==(const SerialMessage& a, const SerialMessage& b) { return a.as_variant() == b.as_variant(); }
};

// The units of one decode call, in arrival order, with the one instant they were taken at.
struct Batch {
  std::vector<SerialMessage> messages;
  Instant received{};
};

struct ProtocolV1Codec {
  // Takes every complete unit off the front of `buffer`, leaving the bytes after the last
  // terminator. Nothing when no unit with a start byte was found (dropped units included).
  static std::optional<Batch> decode(std::vector<std::uint8_t>& buffer, Instant now);
  // Appends the frame and one 0x0A.
  static void encode(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& out);
};

}  // namespace kt_bg::comm::serial::codec
