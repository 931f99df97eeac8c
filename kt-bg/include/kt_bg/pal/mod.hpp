// The PAL worker: the one task that drives the Raspberry Pi peripheral layer. It owns
// the PAL device hub (rpi_hal::kt_pal::KtPal) outright, creates the devices of the
// settings' `pal` section in the hub and in the lab's setup, and then serves, in this
// fixed order each round: the bus (Estop, ResetLabDevices, PAL frames, Shutdown), the
// event tick (the hub's scheduler pass) and the status tick (a batch of frames for
// DeviceHal). A device whose command changed its configuration is written back into
// settings.toml, keeping the slot's stored options.
//
// Contract:
// - Ends with success on Shutdown, or at once when the hub holds no device after start;
//   ends with the error when the peripherals cannot be brought up or the devices cannot
//   be created (at start or after ResetLabDevices). The caller logs that error.
// - Both ticks fire at once on start; ticks missed while busy are run back to back. The
//   intervals are read once from the application settings (0 is raised to 1 ms).
// - Waiting on the bus never takes an event it does not then handle: the loop waits for
//   the bus to be ready and polls it, so a tick that wins the race loses nothing.
// - Status batches go to DeviceHal from short detached tasks, so the loop never waits
//   for room in DeviceHal's queue.
// - Everything runs on a strand of its own, made from the awaiting coroutine's executor
//   (which may have many threads); the hub is never shared.
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/system/settings.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_bg/time.hpp"
#include "kt_events/events.hpp"
#include "kt_events/queue.hpp"

namespace kit::time {
class Clock;
}
namespace rpi_hal::pal {
class PortOpener;
}

namespace kt_bg::pal {

using EventSender = kt_events::queue::Sender<kt_events::events::EventPtr>;
using Result = std::expected<void, kt_app_lib::error::Error>;

// What the worker runs on. The service uses `PalContext::real`; tests give fakes.
struct PalContext {
  kt_app_lib::AppState state;
  EventSender hal;                                  // DeviceHal's queue
  std::shared_ptr<rpi_hal::pal::PortOpener> ports;  // the Pi's GPIO, SPI, I2C and UARTs
  std::shared_ptr<TimeSource> time;                 // the two tick timers
  const kit::time::Clock* clock = nullptr;          // wall clock of the UART timing
  common::system::Environment settings_file;       // where settings.toml is re-read and written

  // The Pi's ports through Linux, steady time, the process clock and environment.
  static PalContext real(kt_app_lib::AppState state, EventSender hal);
};

// The task body: `run(PalContext::real(state, hal))`.
boost::asio::awaitable<Result> run(kt_app_lib::AppState state, EventSender hal);
boost::asio::awaitable<Result> run(PalContext context);

// What the background service spawns: `run`, with an error it ends with logged at error
// level as "Error launching PalWorker: {e:?}" (target kt_bg). On a machine without the
// Pi's peripherals that line names what could not be opened, and the service goes on
// without a PAL.
boost::asio::awaitable<void> launch(kt_app_lib::AppState state, EventSender hal);
boost::asio::awaitable<void> launch(PalContext context);

}  // namespace kt_bg::pal
