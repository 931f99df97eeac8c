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
  run_shutdown(handle);
  run_shutdown(handle);
  EXPECT_EQ(server->stops, 2);
  EXPECT_TRUE(handle.registered());
}

}  // namespace
}  // namespace kt_app_lib::server
