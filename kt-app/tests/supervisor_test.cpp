/*
 * Runs the supervisor coroutine on a real io_context with a real SIGINT and the app state's
 * broadcast channel, while hooks stand in for the executable lookup, the relaunch and the failure
 * exit. Fixture::run subscribes, spawns the coroutine and posts an action that sends an event or
 * raises the signal; io.run returns once the supervisor has ended. The outcome is then read from
 * captured log lines, the recorded relaunches and, in some tests, a second subscription taken
 * before the action.
 */
#include "kt_app/supervisor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "kit/log.hpp"
#include "kt_events/broadcast_asio.hpp"

namespace app {
namespace {

namespace asio = boost::asio;
namespace events = kt_events::events;

struct Fixture {
  kt_app_lib::AppState state = kt_app_lib::new_app_state(common::system::SystemSettings::defaults(), 4096);
  ManagerData manager{state, {}, {}, {}};
  std::vector<RelaunchTarget> relaunched;
  std::vector<std::string> lines;
  // Guards lines, as log records can come from threads other than the test's.
  std::mutex mutex;

  Fixture() {
    kit::log::set_capture([this](const kit::log::Record& r) {
      std::lock_guard lock(mutex);
      lines.emplace_back(r.message);
    });
  }
  // The capture holds this, so it must be gone before the members are.
  ~Fixture() { kit::log::set_capture({}); }

  SupervisorHooks hooks() {
    return {.grace = std::chrono::milliseconds(10),
            .current_exe = [] { return std::expected<std::filesystem::path, common::io::Error>("/opt/app"); },
            .relaunch = [this](const RelaunchTarget& t) { relaunched.push_back(t); },
            .fail = [](int) { FAIL() << "no failure expected"; }};
  }

  // Runs the supervisor; `poke` runs once it is waiting.
  void run(std::function<void()> poke) {
    asio::io_context io;
    asio::signal_set interrupt(io, SIGINT);
    auto channels = state->channels();
    // Spawned before poke is posted: with one thread running io, the coroutine reaches its first
    // wait before poke runs. The locals it works with outlive it because run does not leave until
    // io has no work left.
    asio::co_spawn(io, supervise(manager, channels, interrupt, hooks()), asio::detached);
    asio::post(io, std::move(poke));
    io.run();
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST(Supervisor, ShutdownEndsTheLoop) {
  Fixture f;
  f.run([&] { ASSERT_TRUE(f.state->channels().send(events::Shutdown{})); });
  EXPECT_TRUE(f.logged("Exiting manager thread..."));
  EXPECT_TRUE(f.relaunched.empty());
}

TEST(Supervisor, InterruptBroadcastsShutdownAndEnds) {
  Fixture f;
  auto watcher = f.state->channels();
  // The signal set already holds SIGINT when this runs, so the signal goes there and does not end
  // the test process.
  f.run([] { std::raise(SIGINT); });
  EXPECT_TRUE(f.logged("ctrl-c received..."));
  EXPECT_TRUE(f.logged("Exiting manager thread..."));
  auto seen = watcher.rx.try_recv();
  ASSERT_TRUE(seen);
  EXPECT_TRUE((*seen)->is<events::Shutdown>());
}

TEST(Supervisor, RestartStopsServersAndThreadsThenRelaunchesLogged) {
  Fixture f;
  auto watcher = f.state->channels();
  // The flag is the thread's own: the supervisor drops the thread without joining it,
  // so it may still be reading the flag after this test has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // One thread that ends at once and one that spins until released, so the stop meets both kinds.
  f.manager.threads.emplace_back([] {});
  f.manager.threads.emplace_back([release] {
    while (!*release) std::this_thread::yield();
  });
  f.run([&] { ASSERT_TRUE(f.state->channels().send(events::Restart{})); });
  *release = true;
  ASSERT_EQ(f.relaunched.size(), 1u);
  EXPECT_EQ(f.relaunched[0], (RelaunchTarget{"/opt/app", RelaunchMode::Logged}));
  EXPECT_TRUE(f.logged("Stopping all threads..."));
  EXPECT_TRUE(f.logged("All threads stopped...")) << "a thread that never ends does not hold the restart";
  EXPECT_TRUE(f.manager.threads.empty());
  // The watcher receives in the order of sending: the Restart from the test, then the supervisor's
  // own Shutdown.
  auto first = watcher.rx.try_recv();
  auto second = watcher.rx.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE((*second)->is<events::Shutdown>()) << "Restart is followed by a Shutdown broadcast";
}

TEST(Supervisor, InterruptBeforeTheLoopWaitsIsKept) {
  Fixture f;
  asio::io_context io;
  // Must exist before the raise: the set queues a signal that arrives with nobody waiting and
  // hands it to the next wait, while without it SIGINT would end the process.
  asio::signal_set interrupt(io, SIGINT);
  std::raise(SIGINT);  // while the threads would still be starting
  auto channels = f.state->channels();
  asio::co_spawn(io, supervise(f.manager, channels, interrupt, f.hooks()), asio::detached);
  io.run();
  EXPECT_TRUE(f.logged("ctrl-c received..."));
  EXPECT_TRUE(f.logged("Exiting manager thread..."));
}

TEST(Supervisor, EventsSentBeforeSubscribingAreNotSeen) {
  Fixture f;
  ASSERT_TRUE(f.state->channels().send(events::Shutdown{}));  // nobody else listens yet
  f.run([&] { ASSERT_TRUE(f.state->channels().send(events::Shutdown{})); });
  EXPECT_TRUE(f.logged("Exiting manager thread..."));
}

TEST(Supervisor, RunsOnAStrandOfTheMultiThreadedRuntime) {
  Fixture f;
  asio::io_context io;
  asio::signal_set interrupt(io, SIGINT);
  // Optional because the hook needs the strand that spawn_supervisor returns only later. No thread
  // runs io until the loop below starts them, so the strand is set before the hook reads it.
  std::optional<SupervisorStrand> strand;
  std::atomic<int> calls{0}, on_strand{0};
  auto hooks = f.hooks();
  hooks.current_exe = [&] {
    ++calls;
    if (strand->running_in_this_thread()) ++on_strand;
    return std::expected<std::filesystem::path, common::io::Error>("/opt/app");
  };
  strand = spawn_supervisor(io, f.manager, f.state->channels(), interrupt, hooks);
  asio::post(io, [&] { ASSERT_TRUE(f.state->channels().send(events::Restart{})); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(f.relaunched.size(), 1u) << "the restart sequence ran to its end";
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(on_strand.load(), 1) << "the supervisor's steps run on its strand";
}

}  // namespace
}  // namespace app
