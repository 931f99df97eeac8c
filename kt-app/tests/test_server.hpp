// The HTTP server of the route tests: run on its own thread, on a free port of
// 127.0.0.1, from construction until the object ends (or stop()).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "kt_app_lib/server/server.hpp"

namespace app::test {

class TestServer {
 public:
  TestServer(kt_app_lib::AppState state, std::vector<kt_app_lib::server::http::Configure> routes) {
    // Shared with the thread, which may still report after the port was read.
    auto bound = std::make_shared<std::promise<std::uint16_t>>();
    auto port = bound->get_future();
    thread_ = std::thread([this, state = std::move(state), routes = std::move(routes), bound] {
      kt_app_lib::server::server::Server s;
      s.register_state(state);
      for (const auto& r : routes) s.configure(r);
      s.on_listening([bound](std::uint16_t p) { bound->set_value(p); });
      if (!s.run(slot_)) {
        try {
          bound->set_value(0);  // it never listened
        } catch (const std::future_error&) {
        }
      }
    });
    port_ = port.get();
  }
  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // 0 when the server did not start.
  std::uint16_t port() const { return port_; }
  void stop() {
    if (!thread_.joinable()) return;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, slot_.shutdown(), boost::asio::detached);
    io.run();
    thread_.join();
  }

 private:
  kt_app_lib::server::ServerShutdownHandle slot_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace app::test
