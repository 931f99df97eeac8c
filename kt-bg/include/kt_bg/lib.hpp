// The background device service: the body of the hal thread.
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/io.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_bg/time.hpp"
#include "kt_bg/workers.hpp"

namespace kt_bg {

struct ServiceOptions {
  std::shared_ptr<WorkerFactory> workers = transport_workers();
  std::shared_ptr<TimeSource> time = steady_time();
};

// Binds the recipe-process TCP listener on the configured address, creates DeviceHal's
// inbox and starts, in this order and detached: the TCP socket server, the CAN manager,
// the serial manager, the peripheral-layer worker (the three through the factory) and
// DeviceHal. Then it waits until a Shutdown arrives on the bus and returns success;
// the workers end on that same Shutdown.
//
// It watches ctrl-c itself: an interrupt logs "ctrl-c received...", broadcasts Shutdown
// (the workers and the supervisor all see it) and pauses 500 ms before it may be
// reported again.
//
// Threads: the hal runtime runs one thread per core. The service and each worker it
// starts run their loops on a strand of their own, made from the executor run() is
// awaited on; DeviceHal's short tasks run beside them on every thread.
//
// Errors, with nothing started: the listener cannot be bound (the last bind error), or
// the serial manager cannot be created (an Other error with its debug text; the TCP
// server and the CAN manager are started by then and end with the runtime).
boost::asio::awaitable<std::expected<void, common::io::Error>> run(kt_app_lib::AppState state, ServiceOptions options);
// The same with this build's transport workers and the steady clock.
boost::asio::awaitable<std::expected<void, common::io::Error>> run(kt_app_lib::AppState state);

}  // namespace kt_bg
