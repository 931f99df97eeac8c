// Action dispatch: a JSON device action from a browser, a recipe, the control tick or
// the emergency-resume run reaches its device, through the parent when the device is a
// child of a virtual device, and gives the interface messages to send.
#pragma once

#include <cstdint>
#include <optional>

#include "kit/value.hpp"
#include "kt_types/device/device.hpp"
#include "kt_types/device/list.hpp"

namespace kt_devices {

// The answer of the device that handled an action, and that device's id.
struct Dispatched {
  kt_types::device::ActionResponse response;
  std::uint8_t device_id = 0;
};

// 1. "device_id" must be a non-negative JSON integer (its low 8 bits are the target);
//    otherwise nothing is dispatched.
// 2. No device under the target: nothing.
// 3. The target's parent: its virtual_device_id when its interface is Virtual (absent:
//    InvalidVirtualDeviceId), else its own device_id.
// 4. A child (target != parent) handles the action first, with the target id; its error
//    is returned, its answer dropped.
// 5. The parent handles the action with the target id; its answer and id are given
//    (nothing when it is gone).
// At most one guard is held at a time; the caller must hold none of `devices`.
kt_types::device::Result<std::optional<Dispatched>> json_to_interface_message(const kit::Value& action,
                                                                             kt_types::device::DeviceList devices);

}  // namespace kt_devices
