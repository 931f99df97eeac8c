// DeviceHal: the central device worker of the hal thread. It adds and removes devices
// on request of the bus, applies the device data that the transports queue on its inbox,
// advances simulated devices, evaluates the PID controllers and stores recorded values.
//
// The loop is one coroutine. Each pass takes one ready input: the bus, the inbox, the
// PID tick or the simulation tick, polled from a random first branch in that cyclic
// order. The two ticks run inline; every other event becomes a short task posted to
// the executor, so consecutive events are worked on concurrently and may finish in any
// order. When nothing is ready the loop waits on all inputs at once; an event that a
// wait took while another input won is kept and handled on a later pass, never dropped.
// The loop ends on Shutdown; tasks already posted run to their end.
//
// Threads: run() may be awaited on a multi-threaded io_context. The loop runs on a strand
// of its own; the posted tasks run on the threads under it and reach the per-user lists
// only through their own locks.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kit/log_repeat.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_bg/time.hpp"
#include "kt_bg/workers.hpp"
#include "kt_events/events.hpp"

namespace kt_bg::device_hal {

class DeviceHal {
 public:
  // Subscribes its bus receiver here, so that nothing sent after construction (a
  // Shutdown in particular) is missed before run() starts. The tick periods come from
  // the settings (`app.sim_tick_ms`, `app.pid_tick_ms`). `recipe_port` is the recipe
  // port's own address, the server end of every recipe connection (none: no process
  // holds a recipe connection).
  DeviceHal(kt_app_lib::AppState state, kt_events::events::Sender bus, EventReceiver inbox, EventSender inbox_tx,
            std::shared_ptr<TimeSource> time, kt_events::events::SocketAddr recipe_port = {});
  ~DeviceHal();
  DeviceHal(const DeviceHal&) = delete;
  DeviceHal& operator=(const DeviceHal&) = delete;

  // The loop; returns after Shutdown. Call once.
  boost::asio::awaitable<void> run();

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

// One simulation tick: every device of every user but the lab gets the Sim message of
// `now` (the instant the tick runs at, not the one it was planned for) through
// update_and_record (its recordables stamped `now_ms` go on `bus`). The lab's devices
// are never ticked. An error is logged at debug level (a device without a simulation
// of its own refuses every tick); the next device follows.
void sim_tick(const kt_app_lib::AppState& state, const kt_events::events::Sender& bus, Instant now,
              std::int64_t now_ms);

// The PID tick's lines for failures that recur on every tick until somebody mends the
// controller: an accessor that cannot be built (error) and an output that is not finite
// (warning). Each controller's failure is logged once, then counted, and logged again
// when it changes or clears (kit::log::Repeated, keyed by user and controller).
struct PidTickLog {
  kit::log::Repeated errors;
  kit::log::Repeated warnings;
  PidTickLog();
};

// One PID tick at `now` (the instant the tick was planned for): every controller of
// every user, the lab included. Simulated output devices change at once; the messages
// for real ones are broadcast as SendInterfaceData, per user in controller order.
void pid_tick(const kt_app_lib::AppState& state, const kt_events::events::Sender& bus, Instant now, PidTickLog& log);

}  // namespace kt_bg::device_hal
