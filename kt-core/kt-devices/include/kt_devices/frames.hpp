// Frames in and out of the device models that speak protocol v1 to a board.
//
//   auto message = frames::message_for(device.base(), target_id, codes::kStart, list);
//   auto frame = frames::parse(message);                 // Protocol error on failure
//   auto status = frames::decode<Status>(*frame);        // in place
//
// Every failure is the common error's Protocol alternative with the codec's error.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "common/device/base.hpp"
#include "common/device/message.hpp"
#include "common/error.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/protocol/v1.hpp"

namespace kt_devices::frames {

// The frame bytes a message carries: those of Ethernet, Serial and Can, the Pal frame;
// none for a simulation tick or a Virtual message.
std::span<const std::uint8_t> bytes_of(const common::interface::InterfaceMessage& message);

// The decoded frame of a message.
std::expected<kt_protocol::protocol::v1::CommandV1, common::error::Error> parse(
    const common::interface::InterfaceMessage& message);

// The payload of a decoded frame.
template <class T>
std::expected<T, common::error::Error> decode(kt_protocol::protocol::v1::CommandV1& frame) {
  auto value = kt_protocol::command::decode<T>(frame);
  if (!value) return std::unexpected(common::error::Error::protocol(std::move(value.error())));
  return std::move(*value);
}

// One frame with `payload` for the board `device_id`, as a message on the device's own
// interface.
template <class T>
std::expected<common::interface::InterfaceMessage, common::error::Error> message_for(
    const common::device::DeviceBase& base, std::uint8_t device_id, std::uint16_t code, const T& payload) {
  auto frame = kt_protocol::command::encode_frame(payload, device_id, code);
  if (!frame) return std::unexpected(common::error::Error::protocol(std::move(frame.error())));
  return common::interface::InterfaceMessage::from_base(base, *frame);
}

}  // namespace kt_devices::frames
