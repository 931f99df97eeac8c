/*
 * Takes the raw bytes out of an interface message, whichever transport carried it, and parses them
 * as a v1 protocol frame.
 */
#include "kt_devices/frames.hpp"

namespace kt_devices::frames {

// The span points into the message, so the message must outlive it. A message of another case
// gives an empty span, not an error.
std::span<const std::uint8_t> bytes_of(const common::interface::InterfaceMessage& message) {
  using common::interface::CanMessage;
  using common::interface::EthernetMessage;
  using common::interface::ProtocolCommandMessage;
  using common::interface::SerialMessage;
  if (const auto* m = message.get_if<kit::Case<"Ethernet", EthernetMessage>>()) return m->value.message.data.as_slice();
  if (const auto* m = message.get_if<kit::Case<"Serial", SerialMessage>>()) return m->value.message.data.as_slice();
  if (const auto* m = message.get_if<kit::Case<"Can", CanMessage>>()) return m->value.message.data.as_slice();
  if (const auto* m = message.get_if<kit::Case<"Pal", ProtocolCommandMessage>>()) return m->value.data.as_slice();
  return {};
}

std::expected<kt_protocol::protocol::v1::CommandV1, common::error::Error> parse(
    const common::interface::InterfaceMessage& message) {
  // Empty bytes are not refused beforehand; the parser decides, and its error is passed on as a
  // protocol error.
  auto frame = kt_protocol::protocol::v1::parse_command(bytes_of(message));
  if (!frame) return std::unexpected(common::error::Error::protocol(std::move(frame.error())));
  return std::move(*frame);
}

}  // namespace kt_devices::frames
