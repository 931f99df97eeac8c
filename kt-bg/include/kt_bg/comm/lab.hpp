// What the communication managers and their workers share: the lab's device list as they
// use it, and the queues between the background service, the managers and the workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "kt_events/events.hpp"
#include "kt_events/queue.hpp"

namespace kt_app_lib {
class AppStateInner;
}

namespace kt_bg::comm {

using kt_events::events::EventPtr;
using EventSender = kt_events::queue::Sender<EventPtr>;
using EventReceiver = kt_events::queue::Receiver<EventPtr>;

inline constexpr std::size_t kManagerInbox = 256;
inline constexpr std::size_t kWorkerInbox = 32;

// The lab's device list: id reservations for new devices, deletion, clearing and the
// emergency stop. The list keeps its own lock; these calls are short and may be made from
// the hal thread.
class LabDevices {
 public:
  virtual ~LabDevices() = default;
  // Holds a lab id with a placeholder device and returns it: `requested` when it lies in
  // 1 to 254 and is free, else the first free id from 1 to 254.
  virtual std::expected<std::uint8_t, common::error::Error> add_temp_device(std::optional<std::uint8_t> requested) = 0;
  virtual std::expected<void, common::error::Error> delete_device(std::uint8_t id) = 0;
  // Removes every lab device, whatever its interface.
  virtual void clear() = 0;
  // Every lab device's emergency stop.
  virtual void estop() = 0;
};

// The lab list of the application state.
std::shared_ptr<LabDevices> app_lab_devices(std::shared_ptr<kt_app_lib::AppStateInner> state);

}  // namespace kt_bg::comm
