// DeviceBase: the identity every device model embeds — name, kind name, id in its
// owner's device list, owner, interface, and the parent's id for a child of a virtual
// device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/device/interface.hpp"
#include "common/device/kinds.hpp"
#include "common/device/user.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kt_protocol/text.hpp"

namespace common::device {

// Device and kind names are at most this many bytes.
inline constexpr std::size_t kNameCapacity = 32;
using Name = kt_protocol::Text<kNameCapacity>;

// JSON: {"name", "type", "device_id", "user_id", "interface", "virtual_device_id"} in
// this order, every key always written ("user_id" a string, "interface" a number,
// "virtual_device_id" null when absent). Read by kit's record rules; the array form is
// "struct DeviceBase with 6 elements".
struct DeviceBase {
  Name name;
  Name type;  // the kind name, kinds::as_str
  std::uint8_t device_id = 0;
  user::UserId user_id;
  interface::Interface interface = interface::Interface::Sim;
  std::optional<std::uint8_t> virtual_device_id;

  // Like the default, with `type` set to the kind name. A text over 32 bytes leaves
  // `type` empty (kind names have at most 20 bytes).
  static DeviceBase from_type(std::string_view kind_name) {
    DeviceBase base;
    base.type.try_set(kind_name);
    return base;
  }
  static DeviceBase from_kind(kinds::Type kind) { return from_type(kinds::as_str(kind)); }

  // `DeviceBase::name`: the name as an owned text.
  std::string name_string() const { return name.str(); }
  // Empties the name, then copies the text in when it has at most 32 bytes. A longer
  // text (or one that is not UTF-8) leaves the name empty; no error is reported.
  void set_name(std::string_view text) {
    name.clear();
    name.try_set(text);
  }

  friend bool operator==(const DeviceBase&, const DeviceBase&) = default;

  static constexpr auto kit_record() {
    return kit::record("DeviceBase", kit::field("name", &DeviceBase::name), kit::field("type", &DeviceBase::type),
                       kit::field("device_id", &DeviceBase::device_id),
                       kit::field("user_id", &DeviceBase::user_id),
                       kit::field("interface", &DeviceBase::interface),
                       kit::field("virtual_device_id", &DeviceBase::virtual_device_id));
  }
};

}  // namespace common::device
