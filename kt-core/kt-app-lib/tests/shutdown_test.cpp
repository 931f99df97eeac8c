#include "kt_app_lib/server/shutdown.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

namespace kt_app_lib::server {
namespace {

namespace asio = boost::asio;

// A server that confirms its stop from a thread of its own.
class ThreadedStop final : public ServerStopHandle {
 public:
  int stops = 0;
  void stop(std::function<void()> stopped) override {
    ++stops;
    std::thread([stopped = std::move(stopped)] { stopped(); }).detach();
  }
};

void run_shutdown(const ServerShutdownHandle& handle) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await handle.shutdown();
    done = true;
  }, asio::detached);
  io.run();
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
    run_shutdown(handle);
    EXPECT_EQ(server->stops, call) << "call " << call;
    // Each call takes and gives back exactly one reference.
    EXPECT_EQ(server.use_count(), 2) << "call " << call;
  }
  EXPECT_TRUE(handle.registered());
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
