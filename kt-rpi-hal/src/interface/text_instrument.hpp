// What the two listening instruments (balance, pressure monitor) share: the inbox loop
// that feeds their line parser, and the set_config command that renames the device.
#pragma once

#include <optional>

#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/text.hpp"
#include "rpi_hal/interface/device/uart.hpp"

namespace rpi_hal::interface::device::uart::detail {

// `fail` is the driver's parsing error for bytes that are not UTF-8.
template <class Parser, class Reading>
std::expected<void, error::Error> update_text(std::deque<UartTransmitMessage>& inbox, Parser& parser,
                                              Reading& reading, const error::UartDeviceError& fail) {
  while (!inbox.empty()) {
    UartTransmitMessage exchange = std::move(inbox.front());
    inbox.pop_front();
    if (!exchange.received) continue;
    const auto bytes = exchange.received_bytes();
    if (!kt_protocol::is_valid_utf8(bytes)) return std::unexpected(error::uart_device(fail));
    auto parsed = parser.push_data_and_parse(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (parsed) reading.store(std::move(*parsed), exchange.received_ticks);
  }
  return {};
}

// set_config (code 1): an optional name replaces the record's; the new configuration
// goes back as a reply frame.
inline MessagesResult rename(UartDevice& self, UartDeviceObj& obj, kt_protocol::Data& frame, ParsedMarkers& markers) {
  auto name = decode_payload<std::optional<kt_protocol::Text<32>>>(frame, markers);
  if (!name) return std::unexpected(error::protocol(std::move(name.error())));
  if (*name) obj.set_name(**name);
  markers.config_updated = true;
  auto reply = self.to_set_config_data(obj);
  if (!reply) return std::unexpected(error::protocol(std::move(reply.error())));
  obj.replies().push_back(std::move(*reply));
  return Messages{};
}

inline std::expected<kt_protocol::Data, kt_protocol::Error> name_frame(const UartDeviceObj& obj) {
  std::optional<kt_protocol::Text<32>> name = kt_protocol::Text<32>::from(obj.name());
  return kt_protocol::command::encode_frame(name, obj.device_id(), kt_protocol::command::codes::kSetConfig);
}

}  // namespace rpi_hal::interface::device::uart::detail
