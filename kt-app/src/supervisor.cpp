/*
 * Waits for an interrupt or a bus event and turns it into an orderly stop or a restart. An
 * interrupt is announced on the bus as Shutdown before the loop ends; a Shutdown from elsewhere
 * just ends it. A Restart also announces Shutdown, then waits for the threads and relaunches the
 * current executable through the hooks. The loop runs as one coroutine on its own strand.
 */
#include "kt_app/supervisor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "kit/log.hpp"
#include "kt_events/broadcast_asio.hpp"

namespace app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace events = kt_events::events;

namespace {
constexpr std::string_view kTarget = "app";

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}
}  // namespace

asio::awaitable<void> supervise(ManagerData& manager, events::GlobalChannels channels, asio::signal_set& interrupt,
                                SupervisorHooks hooks) {
  for (;;) {
    // Both waits start together; whichever completes first is taken and the other is
    // cancelled without losing anything (a cancelled bus receive takes no event).
    auto got = co_await (interrupt.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         kt_events::broadcast::recv(channels.rx));
    // The index follows the operand order above: 0 is the interrupt, 1 the bus.
    if (got.index() == 0) {
      kit::log::info(kTarget, "ctrl-c received...");
      // A failed send is only logged here, since the process is to end anyway.
      if (auto sent = channels.send(events::Shutdown{}); !sent)
        kit::log::error(kTarget, "Error sending shutdown signal: {}", kit::debug(sent.error()));
      break;
    }
    auto& received = std::get<1>(got);
    if (!received) {
      // Lagged: go on with the oldest event still held. Closed cannot happen while the
      // state holds the sender; should it, there is nothing left to wait for.
      if (received.error().is<kt_events::broadcast::Closed>()) break;
      continue;
    }
    const events::GlobalEvent& event = **received;
    if (event.is<events::Shutdown>()) break;
    if (!event.is<events::Restart>()) continue;

    // If the other threads cannot be told to stop, the restart is dropped and supervision goes on.
    if (auto sent = channels.send(events::Shutdown{}); !sent) {
      kit::log::error(kTarget, "Error sending shutdown signal: {}", kit::debug(sent.error()));
      continue;
    }
    // The pauses on both sides of the wait add up: a grace of 1000 ms makes a restart take at
    // least two seconds.
    co_await sleep_for(hooks.grace);
    co_await manager.wait();
    co_await sleep_for(hooks.grace);
    auto exe = hooks.current_exe();
    if (!exe) {
      kit::log::error(kTarget, "Failed to get current executable path: {}", kit::debug(exe.error()));
      hooks.fail(1);
      co_return;
    }
    // No fallback is set, so a failed start is not answered by swapping in a backup.
    hooks.relaunch(RelaunchTarget{*exe, RelaunchMode::Logged});
    co_return;
  }
  // Reached by break alone; the restart path returns earlier. The pause gives listeners time to
  // act on Shutdown before the coroutine ends.
  co_await sleep_for(hooks.grace);
  kit::log::info(kTarget, "Exiting manager thread...");
}

// The manager and the signal set are held by reference in the detached coroutine, so both must
// outlive it; the channels and hooks are moved into it.
SupervisorStrand spawn_supervisor(asio::io_context& io, ManagerData& manager, events::GlobalChannels channels,
                                  asio::signal_set& interrupt, SupervisorHooks hooks) {
  auto strand = asio::make_strand(io);
  asio::co_spawn(strand, supervise(manager, std::move(channels), interrupt, std::move(hooks)), asio::detached);
  return strand;
}

}  // namespace app
