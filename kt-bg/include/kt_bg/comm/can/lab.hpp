// The lab's device list as the CAN side uses it (shared with the serial side).
#pragma once

#include "kt_bg/comm/lab.hpp"

namespace kt_bg::comm::can {

using comm::LabDevices;

}  // namespace kt_bg::comm::can
