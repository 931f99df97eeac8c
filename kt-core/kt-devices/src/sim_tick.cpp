/*
 * Advances a simulated device by one tick: the instant is wrapped as an interface message and goes
 * through the device's update_and_record. A failure is logged at debug level and still returned,
 * so the caller decides what follows.
 */
#include "kt_devices/sim_tick.hpp"

#include "kit/log.hpp"
#include "kit/serde.hpp"

namespace kt_devices {

kt_types::device::Result<kt_types::device::UpdateOutcome> simulation_tick(kt_types::device::Device& device,
                                                                          common::interface::Instant now,
                                                                          std::int64_t now_ms,
                                                                          kt_events::events::Sender bus) {
  auto out = device.update_and_record(common::interface::InterfaceMessage(now), now_ms, std::move(bus));
  if (!out)
    kit::log::debug("kt_devices", "simulation tick of device {}: {}", device.base().device_id,
                    kit::debug(out.error()));
  return out;
}

}  // namespace kt_devices
