// The CAN side's view of the lab's device list, over the application state.
#pragma once

#include <memory>

#include "kt_bg/comm/can/lab.hpp"

namespace kt_app_lib {
class AppStateInner;
}

namespace kt_bg::comm::can {

// Reservations are placeholders in the lab's list (owned by the lab); deleting removes a
// device and, for a virtual device, its children; clearing empties the list.
std::shared_ptr<LabDevices> app_lab_devices(std::shared_ptr<kt_app_lib::AppStateInner> state);

}  // namespace kt_bg::comm::can
