#include "kt_app_lib/server/shutdown.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace kt_app_lib::server {
namespace {

namespace asio = boost::asio;

// A server that confirms its stop from a thread of its own.
class ThreadedStop final : public ServerStopHandle {
 public:
  int stops = 0;
  ~ThreadedStop() override { join(); }
  void stop(std::function<void()> stopped) override {
    ++stops;
    confirming_.emplace_back([stopped = std::move(stopped)] { stopped(); });
  }
  void join() {
    for (auto& t : confirming_) t.join();
    confirming_.clear();
  }

 private:
  std::vector<std::thread> confirming_;
};

// Runs shutdown() to its end on an io_context of its own. `join_confirmer` runs before
// that context goes: the thread that confirmed may still be inside its post to it.
void run_shutdown(const ServerShutdownHandle& handle, const std::function<void()>& join_confirmer = {}) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await handle.shutdown();
    done = true;
  }, asio::detached);
  io.run();
  if (join_confirmer) join_confirmer();
  EXPECT_TRUE(done);
}

TEST(ServerShutdownHandle, NeverRegisteredReturnsAtOnce) {
  ServerShutdownHandle handle;
  EXPECT_FALSE(handle.registered());
  run_shutdown(handle);
}

TEST(ServerShutdownHandle, StopsTheRegisteredServerAndKeepsTheHandle) {
  ServerShutdownHandle handle;
  auto server = std::make_shared<ThreadedStop>();
  ServerShutdownHandle copy = handle;  // copies share the slot
  copy.register_server(server);
  EXPECT_TRUE(handle.registered());
  EXPECT_EQ(server.use_count(), 2) << "the test's and the slot's";
  for (int call = 1; call <= 3; ++call) {
    run_shutdown(handle, [&] { server->join(); });
    EXPECT_EQ(server->stops, call) << "call " << call;
    // Each call takes and gives back exactly one reference.
    EXPECT_EQ(server.use_count(), 2) << "call " << call;
  }
  EXPECT_TRUE(handle.registered());
}

// The shared stop/confirm protocol of both servers' stop handles.
TEST(StopHandle, BeginsOnceAndConfirmsEveryStopWhenTheRunFinishes) {
  int begun = 0;
  std::vector<std::string> confirmed;
  auto token = std::make_shared<int>(0);  // stands for the run's io_context and listener
  StopHandle handle([&begun, token] { ++begun; });
  EXPECT_EQ(token.use_count(), 2) << "held while the run serves";

  handle.stop([&] { confirmed.push_back("first"); });
  handle.stop({});  // nobody waits for this one
  handle.stop([&] { confirmed.push_back("second"); });
  EXPECT_EQ(begun, 1) << "only the first stop begins stopping";
  EXPECT_TRUE(confirmed.empty()) << "nothing confirmed before the run has ended";

  handle.finished();
  EXPECT_EQ(confirmed, (std::vector<std::string>{"first", "second"})) << "every stop confirmed, in order";
  EXPECT_EQ(token.use_count(), 1) << "what begin_stop held is released with the run";

  handle.stop([&] { confirmed.push_back("late"); });
  EXPECT_EQ(confirmed.back(), "late") << "a stop after the run is confirmed at once";
  EXPECT_EQ(begun, 1) << "and begins nothing";
}

TEST(StopHandle, ARunThatEndsOnItsOwnConfirmsLaterStopsAtOnce) {
  int begun = 0;
  StopHandle handle([&begun] { ++begun; });
  handle.finished();
  int confirmed = 0;
  handle.stop([&] { ++confirmed; });
  handle.stop({});
  EXPECT_EQ(confirmed, 1);
  EXPECT_EQ(begun, 0) << "nothing left to stop";
}

TEST(StopHandle, StopsRacingTheEndOfTheRunAreEachConfirmedOnce) {
  constexpr int kStoppers = 8;
  std::atomic<int> begun = 0;
  std::atomic<int> confirmed[kStoppers] = {};
  StopHandle handle([&begun] { ++begun; });
  std::latch start(kStoppers + 1);
  std::vector<std::thread> stoppers;
  for (int i = 0; i < kStoppers; ++i)
    stoppers.emplace_back([&, i] {
      start.arrive_and_wait();
      handle.stop([&confirmed, i] { ++confirmed[i]; });
    });
  start.arrive_and_wait();
  handle.finished();
  for (auto& t : stoppers) t.join();
  for (int i = 0; i < kStoppers; ++i) EXPECT_EQ(confirmed[i].load(), 1) << "stopper " << i;
  EXPECT_LE(begun.load(), 1);
}

// Through the slot: the supervisor's shutdown completes once the server's own thread
// has wound down.
TEST(StopHandle, ShutdownThroughTheSlotWaitsForTheRunToFinish) {
  ServerShutdownHandle slot;
  std::promise<void> stop_asked;
  auto handle = std::make_shared<StopHandle>([&stop_asked] { stop_asked.set_value(); });
  slot.register_server(handle);
  std::thread run([&] {
    stop_asked.get_future().wait();
    handle->finished();
  });
  run_shutdown(slot, [&] { run.join(); });
  run_shutdown(slot);  // a second shutdown after the run: at once
}

}  // namespace
}  // namespace kt_app_lib::server

#include "kt_app_lib/state.hpp"

namespace kt_app_lib {
namespace {

TEST(AppState, BusHandlesSeeOnlyLaterEventsAndTheStateHoldsNoReceiver) {
  auto state = new_app_state(common::system::SystemSettings::defaults(), 4096);
  // With no handle out, nobody listens: the state keeps no receiver of its own that
  // would pin the last 4096 events.
  EXPECT_EQ(state->channels().tx.receiver_count(), 1u) << "only the new handle's own receiver";
  auto first = state->channels();
  ASSERT_TRUE(first.send(kt_events::events::Restart{}));
  auto second = state->channels();
  ASSERT_TRUE(second.send(kt_events::events::Shutdown{}));
  auto a = first.rx.try_recv();
  ASSERT_TRUE(a);
  EXPECT_TRUE((*a)->is<kt_events::events::Restart>());
  auto b = second.rx.try_recv();
  ASSERT_TRUE(b);
  EXPECT_TRUE((*b)->is<kt_events::events::Shutdown>()) << "a new handle sees only later events";
  state->assign_build_info({"0.1.0", "v0.0.8"});
  EXPECT_EQ(state->build_info(), (BuildInfo{"0.1.0", "v0.0.8"}));
}

}  // namespace
}  // namespace kt_app_lib
