/*
 * Wraps protocol data in the message type that fits a device's interface. Can, Ethernet and Serial
 * share one addressed body with user and device ids, and Pal takes the device id alone. Sim and
 * Virtual drop the data.
 */
#include "common/device/message.hpp"

namespace common::interface {
namespace {

Message addressed(const device::DeviceBase& base, const kt_protocol::Data& data) {
  return Message{base.user_id, base.device_id, data, std::nullopt, std::nullopt};
}

}  // namespace

InterfaceMessage InterfaceMessage::from_base(const device::DeviceBase& base) {
  return from_base(base, kt_protocol::Data());
}

InterfaceMessage InterfaceMessage::from_base(const device::DeviceBase& base, const kt_protocol::Data& data) {
  switch (base.interface) {
    case Interface::Sim: return Instant::now();
    case Interface::Can: return CanMessage{addressed(base, data)};
    case Interface::Ethernet: return EthernetMessage{addressed(base, data)};
    case Interface::Serial: return SerialMessage{addressed(base, data)};
    case Interface::Pal: return ProtocolCommandMessage{base.device_id, data};
    case Interface::Virtual: break;
  }
  // Virtual ends here, as would a value outside the enumerators.
  return kit::Case<"Virtual">{};
}

}  // namespace common::interface
