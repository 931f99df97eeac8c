/*
 * Routes a JSON action to the device named by its device_id and returns the answer together with
 * the id of the device that gave it. An action for a virtual device is handled twice: first by
 * that device, then by its parent, whose answer is the one returned. An unusable id or an unknown
 * device gives an empty result rather than an error.
 */
#include "kt_devices/dispatch.hpp"

#include "common/device/interface.hpp"

namespace kt_devices {

kt_types::device::Result<std::optional<Dispatched>> json_to_interface_message(const kit::Value& action,
                                                                             kt_types::device::DeviceList devices) {
  const kit::Value* id_value = action.is_object() ? action.find("device_id") : nullptr;
  if (id_value == nullptr || id_value->kind() != kit::Value::Kind::UInt) return std::nullopt;
  // Only the low byte of the id counts, so 258 addresses device 2.
  const auto target = static_cast<std::uint8_t>(id_value->as_uint() & 0xFFu);

  // What get returned is dropped at the end of this block, before get_mut asks for a device.
  std::uint8_t parent_id = 0;
  {
    auto device = devices.get(target);
    if (!device) return std::nullopt;
    const auto& base = device->base();
    if (base.interface == common::interface::Interface::Virtual) {
      if (!base.virtual_device_id)
        return std::unexpected(common::device::error::Error::invalid_virtual_device_id(base.device_id));
      parent_id = *base.virtual_device_id;
    } else {
      parent_id = base.device_id;
    }
  }

  if (target != parent_id) {
    // The child keeps its own state in step; what it would send goes through its parent.
    if (auto child = devices.get_mut(target)) {
      auto answer = child->handle_action(action, target);
      if (!answer) return std::unexpected(std::move(answer.error()));
    }
  }

  // The parent still receives the original target, which tells it which device was meant.
  auto parent = devices.get_mut(parent_id);
  if (!parent) return std::nullopt;
  auto answer = parent->handle_action(action, target);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return Dispatched{std::move(*answer), parent_id};
}

}  // namespace kt_devices
