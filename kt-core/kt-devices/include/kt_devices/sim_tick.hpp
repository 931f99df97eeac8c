// The simulation tick of one device, as the device service runs it for every device of
// every user: the Sim message through update_and_record.
#pragma once

#include <cstdint>

#include "common/device/message.hpp"
#include "kt_events/events.hpp"
#include "kt_types/device/device.hpp"

namespace kt_devices {

// The device's answer to the tick at `now` (recording points stamped `now_ms` go on
// `bus`). A device that is not simulated answers every tick with its error (a bus
// device has no frame to decode); the error is given back, and logged at debug level
// only, so that a lab of real devices does not log an error per device per tick.
kt_types::device::Result<kt_types::device::UpdateOutcome> simulation_tick(kt_types::device::Device& device,
                                                                          common::interface::Instant now,
                                                                          std::int64_t now_ms,
                                                                          kt_events::events::Sender bus);

}  // namespace kt_devices
