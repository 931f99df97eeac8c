/*
 * Holds what the UART drivers share: building messages, locating and checking a protocol frame in
 * a buffer, and creating devices from their configuration. A frame is parsed into markers first,
 * and a driver later decodes the payload from the range they give. Creation picks a driver by type
 * string, applies its configuration and queues a reply describing the result.
 */
#include "rpi_hal/interface/device/uart.hpp"

#include <utility>

#include "rpi_hal/interface/device/uart/types/ohaus.hpp"
#include "rpi_hal/interface/device/uart/types/zd4.hpp"
#include "rpi_hal/interface/device/uart/types/zfgapres.hpp"

namespace rpi_hal::interface::device::uart {
namespace {

using kt_protocol::ParsingError;

error::Error parsing(ParsingError e) { return error::protocol(kt_protocol::Error::parsing(e)); }

// The span borrows from the message, so it must not outlive it. A null shared buffer and a message
// with nothing transmitted both give an empty span.
std::span<const std::uint8_t> view(const TransmitMessageType& t) {
  if (const auto* shared = std::get_if<SharedBytes>(&t)) return *shared ? std::span(**shared) : std::span<const std::uint8_t>();
  if (const auto* owned = std::get_if<Bytes>(&t)) return *owned;
  return {};
}

}  // namespace

std::span<const std::uint8_t> UartTransmitMessage::transmitted_bytes() const { return view(transmitted); }

std::span<const std::uint8_t> UartTransmitMessage::received_bytes() const {
  // Both the optional and the pointer inside it are tested, so a missing reply and a null buffer
  // look the same to the caller.
  if (!received || !*received) return {};
  return **received;
}

UartTransmitMessage UartTransmitMessage::request(Bytes bytes, std::size_t response_size, std::uint64_t timeout_ms) {
  return {std::move(bytes), true, response_size, timeout_ms, std::nullopt, std::nullopt};
}

UartTransmitMessage UartTransmitMessage::fire_and_forget(Bytes bytes) {
  return {std::move(bytes), false, 0, std::nullopt, std::nullopt, std::nullopt};
}

// Nothing was transmitted, so transmitted_bytes is empty and a driver cannot tell from it what was
// asked.
UartTransmitMessage UartTransmitMessage::unsolicited(Bytes bytes, std::uint64_t ticks) {
  return {std::monostate{}, false, 0, std::nullopt, std::make_shared<const Bytes>(std::move(bytes)), ticks};
}

std::expected<ParsedMarkers, error::Error> parse_buffer(const kt_protocol::Data& data) {
  const std::size_t len = data.size();
  std::size_t i = 0;
  while (i < len && data[i] != 0x01) ++i;
  // Bytes ahead of the first 0x01 are skipped, so noise before a frame does no harm unless it
  // contains 0x01 itself.
  if (i == len) return std::unexpected(parsing(ParsingError::MissingAll));
  const std::size_t l = len - i;
  if (l == 1) return std::unexpected(parsing(ParsingError::MissingId));
  if (l == 2) return std::unexpected(parsing(ParsingError::MissingCommand));
  // From the start marker the header is 11 bytes: marker, device id, then command, message id and
  // checksum of three bytes each. The length checks come first so that the fixed offsets below
  // stay inside the buffer.
  if (l <= 5) return std::unexpected(parsing(ParsingError::MissingMessageId));
  if (l <= 10) return std::unexpected(parsing(ParsingError::MissingAll));
  const std::uint8_t* f = data.data() + i;
  ParsedMarkers out;
  out.markers.device_id = f[1];
  out.markers.command = kt_protocol::protocol::v1::decode_field(f + 2);
  out.markers.message_id = kt_protocol::protocol::v1::decode_field(f + 5);
  const std::uint16_t checksum = kt_protocol::protocol::v1::decode_field(f + 8);
  // The search starts after the header, so a zero byte there does not end the frame, whereas the
  // first zero in the payload does.
  std::size_t end = i + 11;
  while (end < len && data[end] != 0x00) ++end;
  if (end >= len) return std::unexpected(parsing(ParsingError::MissingEndMarker));
  // A 16-bit sum that wraps on overflow. It covers the marker, device id, command field and
  // payload, and leaves out the message id, the checksum field and the end marker.
  std::uint16_t sum = 0;
  for (std::size_t k = i; k < i + 5; ++k) sum = static_cast<std::uint16_t>(sum + data[k]);
  for (std::size_t k = i + 11; k < end; ++k) sum = static_cast<std::uint16_t>(sum + data[k]);
  if (sum != checksum) return std::unexpected(parsing(ParsingError::BadChecksum));
  // The range includes the end marker: with 0x01 at index 2 and the zero at index 15, it is 13 to
  // 16.
  out.markers.payload_marker = {i + 11, end + 1};
  return out;
}

std::expected<std::unique_ptr<UartDevice>, error::Error> UartDevice::try_from(std::string_view type) {
  if (type == "ohaus") return std::make_unique<types::ohaus::Device>();
  if (type == "zd4") return std::make_unique<types::zd4::Device>();
  if (type == "zfgapres") return std::make_unique<types::zfgapres::Device>();
  return std::unexpected(error::uart_device(kit::Case<"InvalidType", std::string>{std::string(type)}));
}

UartDeviceObj::UartDeviceObj(std::uint8_t device_id, UartIndex uart, std::string_view name,
                             std::unique_ptr<UartDevice> driver)
    : device_id_(device_id), uart_(uart), driver_(std::move(driver)) {
  if (!name.empty()) name_ = kt_protocol::Text<32>::from(name).value_or(kt_protocol::Text<32>{});
}

messages::CreateDeviceMessage UartDeviceObj::to_create_message() const {
  config::UartConfig c;
  c.type = std::string(types::as_str(driver_->as_type()));
  c.config = driver_->to_config_json();
  c.periph = uart_;
  return {device_id_, name_.str(), kit::Case<"UartConfig", config::UartConfig>{std::move(c)}};
}

void DeviceList::add_uart_device(std::uint8_t id, std::unique_ptr<UartDeviceObj> device) {
  // A device already stored under this id is destroyed, so pointers that find returned for it
  // become invalid.
  uart_devices_.insert_or_assign(id, std::move(device));
}

UartDeviceObj* DeviceList::find(std::uint8_t id) {
  const auto it = uart_devices_.find(id);
  return it == uart_devices_.end() ? nullptr : it->second.get();
}

std::expected<std::unique_ptr<UartDeviceObj>, error::Error> create_uart_device(
    const messages::CreateDeviceMessage& message) {
  const auto* c = message.uart();
  if (c == nullptr) return std::unexpected(error::custom("not a UART device: " + message.name));
  auto driver = UartDevice::try_from(c->type);
  if (!driver) return std::unexpected(std::move(driver.error()));
  auto obj = std::make_unique<UartDeviceObj>(message.device_id, c->periph, message.name, std::move(*driver));
  // The configuration has to be applied before the reply is built, or the reply would show the
  // defaults. An error in either step discards the new object.
  if (auto r = obj->driver().update_from_config_json(c->config); !r) return std::unexpected(std::move(r.error()));
  auto reply = obj->driver().to_set_config_data(*obj);
  if (!reply) return std::unexpected(error::protocol(std::move(reply.error())));
  obj->replies().push_back(std::move(*reply));
  return obj;
}

}  // namespace rpi_hal::interface::device::uart
