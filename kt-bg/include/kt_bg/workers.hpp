// The transport workers of the background service: the CAN manager, the serial manager
// and the Pi peripheral-layer worker. The service starts all three through one
// WorkerFactory, so that tests and hosts without the hardware choose what runs; every
// worker keeps the bus contract (it subscribes before it is started, ends on Shutdown
// and logs its start and stop lines) and queues device data on DeviceHal's inbox.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/io.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_bg/comm/lab.hpp"
#include "kt_bg/time.hpp"
#include "kt_events/events.hpp"
#include "kt_events/queue.hpp"

namespace kt_bg {

using comm::EventReceiver;
using comm::EventSender;

// DeviceHal's inbox: device data from the transports and DeviceHal's own follow-ups.
inline constexpr std::size_t kDeviceHalInbox = 1024;

// What every transport worker is given.
struct WorkerContext {
  kt_app_lib::AppState state;
  kt_events::events::Sender bus;
  EventSender hal;  // DeviceHal's inbox
  std::shared_ptr<TimeSource> time;
};

using Task = boost::asio::awaitable<void>;

class WorkerFactory {
 public:
  virtual ~WorkerFactory() = default;
  // The CAN manager's task; a failed run is logged by the task itself.
  virtual Task can_manager(WorkerContext context) = 0;
  // The serial manager, created now: a failure stops the service's start.
  virtual std::expected<Task, common::io::Error> serial_manager(WorkerContext context) = 0;
  virtual Task pal_worker(WorkerContext context) = 0;
};

// The workers of this build: the CAN manager over the kernel's SocketCAN on the
// configured interface, the serial manager over termios and sysfs, and the PAL worker
// over the Pi's GPIO, SPI, I2C and UARTs. On a host without CAN or the Pi's peripherals
// those two log why they could not start and the service goes on; the serial manager
// keeps looking for boards.
std::shared_ptr<WorkerFactory> transport_workers();

// A worker that does nothing but keep the bus contract: it logs "<name> worker
// starting...", drops every event and ends on Shutdown with "<name> worker shutting
// down...". Subscribe `rx` when the worker is created, not when it first runs.
Task null_worker(std::string name, kt_events::events::Receiver rx);

}  // namespace kt_bg
