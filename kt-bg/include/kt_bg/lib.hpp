// The background device service: the body of the hal thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "kt_app_lib/state.hpp"

namespace kt_bg {

// Runs on the hal thread's own io_context until a Shutdown event arrives on the bus.
// It watches ctrl-c itself too: an interrupt broadcasts Shutdown (the workers and the
// supervisor all see it), waits 500 ms and goes on waiting for that Shutdown.
// The device workers join this loop as they are built.
boost::asio::awaitable<void> run(kt_app_lib::AppState state);

}  // namespace kt_bg
