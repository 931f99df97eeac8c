// What the recipe-port tests share: a server on 127.0.0.1, on a port the kernel picks.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "kt_bg/tcp/server.hpp"

namespace kt_bg::tcp::testing {

// The version the test servers send in their "registered_user" reply.
inline constexpr const char* kVersion = "v0.0.8";

// A server listening on 127.0.0.1, sending its requests to `bus`. Runs `io` until the
// listener is bound (bind_listener is a coroutine), so call it before the test runs
// `io`; `io` is ready to run again afterwards. Throws when the listener does not bind.
inline std::unique_ptr<Server> loopback_server(boost::asio::io_context& io, const kt_events::events::Sender& bus,
                                               ServerOptions options = {}) {
  std::optional<std::expected<boost::asio::ip::tcp::acceptor, common::io::Error>> listener;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { listener = co_await bind_listener("127.0.0.1:0"); },
      boost::asio::detached);
  io.run();
  io.restart();
  if (!listener || !*listener) throw std::runtime_error("the listener does not bind on 127.0.0.1");
  return std::make_unique<Server>(std::move(**listener), bus, kVersion, std::move(options));
}

}  // namespace kt_bg::tcp::testing
