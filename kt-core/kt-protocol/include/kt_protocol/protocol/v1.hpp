// Protocol v1 frames: the 11-byte self-checking header in front of a COBS-framed
// payload, and the decoder that finds a frame in received bytes.
//
//   0      start byte 0x01
//   1      device id (1..254, 255 broadcast), unchanged
//   2..4   command     } each: flags (0x01 | 0x02 if high byte 0 | 0x04 if low
//   5..7   message id  }  byte 0), high byte, low byte, where a byte 0x00 or 0x01
//   8..10  checksum    }  is written as 0x01 - so the header holds no 0x00
//   11..   payload, COBS-framed, ended by its 0x00
//
// The checksum is the 16-bit wrapping sum of offsets 0..4 and of the payload up to
// (not including) its 0x00; offsets 5..10 are not summed, so a transport may stamp
// a message id after encoding. Everything here is pure: no I/O, no state, no heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kt_protocol/data.hpp"
#include "kt_protocol/error.hpp"

namespace kt_protocol::protocol::v1 {

inline constexpr std::uint8_t kStartByte = 0x01;
inline constexpr std::size_t kHeaderLen = 11;
inline constexpr std::uint8_t kBroadcastId = 255;
// The largest COBS-framed payload (delimiter included) that still fits a frame.
inline constexpr std::size_t kMaxPayloadLen = Data::kCapacity - kHeaderLen;

// The flag encoding of one 16-bit header field, and its inverse as the decoder
// applies it (a flagged byte is reduced by one, not below zero; bit 0 unchecked).
void encode_field(std::uint16_t value, std::uint8_t out[3]) noexcept;
std::uint16_t decode_field(const std::uint8_t in[3]) noexcept;

// The checksum of a frame that starts at frame[0] (see above). Stops at the first
// 0x00 at offsets 0..4 or from 11 on, or at the end of `frame`.
std::uint16_t checksum(std::span<const std::uint8_t> frame) noexcept;

// Start and end of the payload inside the buffer; end is one past the 0x00.
// Debug form "(11, 13)".
struct PayloadMarker {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const PayloadMarker&, const PayloadMarker&) = default;
};

// The header of a decoded frame.
struct Markers {
  std::uint8_t device_id = 0;
  std::uint16_t command = 0;
  std::uint16_t message_id = 0;
  PayloadMarker payload_marker;

  friend bool operator==(const Markers&, const Markers&) = default;
  static constexpr auto kit_record() {
    return kit::record("Markers", kit::field("device_id", &Markers::device_id),
                       kit::field("command", &Markers::command), kit::field("message_id", &Markers::message_id),
                       kit::field("payload_marker", &Markers::payload_marker));
  }
};

// A decoded frame: its header and the whole input it was found in (bytes before
// the start byte and after the delimiter included; the markers index into it).
struct CommandV1 {
  Markers markers;
  Data buffer;

  // The payload range (COBS-framed, 0x00 included), for in-place decoding.
  std::span<std::uint8_t> payload() noexcept {
    return {buffer.data() + markers.payload_marker.start,
            markers.payload_marker.end - markers.payload_marker.start};
  }
  std::span<const std::uint8_t> payload() const noexcept {
    return {buffer.data() + markers.payload_marker.start,
            markers.payload_marker.end - markers.payload_marker.start};
  }

  friend bool operator==(const CommandV1&, const CommandV1&) = default;
  static constexpr auto kit_record() {
    return kit::record("CommandV1", kit::field("markers", &CommandV1::markers),
                       kit::field("buffer", &CommandV1::buffer));
  }
};

// A frame together with the device it is addressed to.
struct ProtocolCommandMessage {
  std::uint8_t device_id = 0;
  Data data;

  friend bool operator==(const ProtocolCommandMessage&, const ProtocolCommandMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("ProtocolCommandMessage", kit::field("device_id", &ProtocolCommandMessage::device_id),
                       kit::field("data", &ProtocolCommandMessage::data));
  }
};

// Decodes the first frame found in `bytes`. Checks, in this order: a start byte
// exists, enough bytes follow it for a header, a 0x00 ends the payload, the
// checksum matches, the input fits a Data. It does not look at the device id,
// the command code or the payload.
std::expected<CommandV1, Error> parse_command(std::span<const std::uint8_t> bytes);

// ---- payloads that belong to the frame layer ---------------------------------------

// How a device announces itself (command 0). `type_code` is a view into the
// decoded payload buffer, valid as long as that buffer is.
struct EdsPayload {
  std::string_view type_code;
  std::uint32_t random_id = 0;
  std::optional<std::uint8_t> requested_id;
  std::uint16_t interval_ms = 0;

  friend bool operator==(const EdsPayload&, const EdsPayload&) = default;
  static constexpr auto kit_record() {
    return kit::record("EdsPayload", kit::field("type_code", &EdsPayload::type_code),
                       kit::field("random_id", &EdsPayload::random_id),
                       kit::field("requested_id", &EdsPayload::requested_id),
                       kit::field("interval_ms", &EdsPayload::interval_ms));
  }
};

// Id assignment (command 7), sent to a serial device under its new id.
struct IdAssignment {
  std::uint8_t device_id = 0;
  std::uint32_t random_id = 0;
  bool shared_bus = false;

  friend bool operator==(const IdAssignment&, const IdAssignment&) = default;
  static constexpr auto kit_record() {
    return kit::record("IdAssignment", kit::field("device_id", &IdAssignment::device_id),
                       kit::field("random_id", &IdAssignment::random_id),
                       kit::field("shared_bus", &IdAssignment::shared_bus));
  }
};

// Reset (command 8), broadcast to serial devices: a full reset with discovery
// (true) or a rediscovery (false), and its duration.
struct Reset {
  bool full = false;
  std::uint32_t duration_ms = 0;

  friend bool operator==(const Reset&, const Reset&) = default;
  static constexpr auto kit_record() {
    return kit::record("Reset", kit::field("full", &Reset::full), kit::field("duration_ms", &Reset::duration_ms));
  }
};

}  // namespace kt_protocol::protocol::v1

template <>
struct kit::Codec<kt_protocol::protocol::v1::PayloadMarker> {
  static kit::Status read(const kit::Value& v, kt_protocol::protocol::v1::PayloadMarker& out) {
    std::array<std::size_t, 2> pair{};
    if (auto s = kit::Codec<std::array<std::size_t, 2>>::read(v, pair); !s) return s;
    out = {pair[0], pair[1]};
    return {};
  }
  static kit::Value write(const kt_protocol::protocol::v1::PayloadMarker& m) {
    return kit::Value(kit::Array{kit::Value(static_cast<std::uint64_t>(m.start)),
                                 kit::Value(static_cast<std::uint64_t>(m.end))});
  }
  static void debug(std::string& out, const kt_protocol::protocol::v1::PayloadMarker& m) {
    out += '(';
    out += std::to_string(m.start);
    out += ", ";
    out += std::to_string(m.end);
    out += ')';
  }
};
