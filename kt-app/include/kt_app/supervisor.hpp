// The supervision loop of the main task: waits on ctrl-c and on the bus; ends the
// process on an interrupt or Shutdown, stops the servers and relaunches on Restart.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "kt_app/relaunch.hpp"

namespace app {

struct SupervisorHooks {
  // The grace period before ending and around a restart (1 s).
  std::chrono::milliseconds grace{1000};
  // The path of the running program.
  std::function<std::expected<std::filesystem::path, common::io::Error>()> current_exe;
  // Starts the new instance and ends this process; in tests it returns, and so does
  // the supervisor.
  std::function<void(const RelaunchTarget&)> relaunch;
  // Ends the process with a failure status (the program path cannot be found).
  std::function<void(int)> fail;
};

// Runs until an interrupt or Shutdown; returns after the grace period and the line
// "Exiting manager thread...". `interrupt` (a signal set for SIGINT) is made before the
// worker threads start, so an interrupt that arrives while they start up is kept for
// the loop rather than lost; `channels` is subscribed after they started.
boost::asio::awaitable<void> supervise(ManagerData& manager, kt_events::events::GlobalChannels channels,
                                       boost::asio::signal_set& interrupt, SupervisorHooks hooks);

using SupervisorStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// Starts `supervise` on a strand of `io`, whose threads (one per core) then never run
// two of its steps at once: the completions of its two waits, and the cancellation of
// the one that lost, arrive from different threads. Returns that strand; the
// supervisor runs once `io` is run.
SupervisorStrand spawn_supervisor(boost::asio::io_context& io, ManagerData& manager,
                                  kt_events::events::GlobalChannels channels, boost::asio::signal_set& interrupt,
                                  SupervisorHooks hooks);

}  // namespace app
