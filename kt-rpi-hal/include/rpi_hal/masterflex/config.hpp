// The calibration of an analogue pump channel lives with the pump drivers; the PAL's
// configuration records name it here.
#pragma once

#include "hal_drivers/pump/masterflex.hpp"

namespace rpi_hal::masterflex::config {
using hal_drivers::pump::peristaltic::masterflex::config::MioConfig;
}  // namespace rpi_hal::masterflex::config
