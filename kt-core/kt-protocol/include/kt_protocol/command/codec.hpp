// Payloads in and out of frames, with the protocol error.
//
//   auto frame = command::encode_frame(start::Commands{...}, device_id, codes::kStart);
//   auto cmd = protocol::v1::parse_command(bytes);
//   auto status = command::decode<pump::status::Commands>(*cmd);   // in place
//
// Serializer failures are Error::PayloadCodec with the serializer's kind; frame
// failures are the frame codec's own (BufferFull).
#pragma once

#include <cstdint>
#include <expected>

#include "kt_protocol/data.hpp"
#include "kt_protocol/error.hpp"
#include "kt_protocol/postcard.hpp"
#include "kt_protocol/protocol/v1.hpp"

namespace kt_protocol::command {

// The COBS-framed payload with its 0x00, ready for Data::to_v1_protocol.
template <postcard::Encodable T>
std::expected<Data, Error> encode(const T& payload) {
  auto out = Data::for_overwrite();
  if (auto s = postcard::to_cobs(payload, out); !s) return std::unexpected(Error::payload_codec(s.error()));
  return out;
}

// The whole frame. Allocation-free: the payload is stuffed into the frame buffer
// and the header is inserted in front of it in place.
template <postcard::Encodable T>
std::expected<Data, Error> encode_frame(const T& payload, std::uint8_t device_id, std::uint16_t code) {
  auto out = encode(payload);
  if (!out) return out;
  return std::move(*out).to_v1_protocol(device_id, code);
}

// COBS-decodes the frame's payload range in place and reads a T from it. The
// range is overwritten by its decoded bytes, so a frame is decoded once; borrowed
// texts in T point into frame.buffer.
template <postcard::Encodable T>
std::expected<T, Error> decode(protocol::v1::CommandV1& frame) {
  auto value = postcard::from_bytes_cobs<T>(frame.payload());
  if (!value) return std::unexpected(Error::payload_codec(value.error()));
  return std::move(*value);
}

}  // namespace kt_protocol::command
