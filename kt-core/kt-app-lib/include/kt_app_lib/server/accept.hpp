// The accept loop of the HTTP and WebSocket servers.
//
// Accepts until the acceptor is closed. A failed accept (out of descriptors and the
// like: the listener stays readable) is counted, not logged each time, and the loop
// waits longer after each one in a row. Each connection takes its place as a connection
// of its peer's address (common/system/connections.hpp); one that gets none is closed at
// once; each one kept gets TCP_NODELAY (replies and frames leave in several small writes, which
// the peer's delayed ACK would hold back up to 40 ms) and is handed to `serve` with its
// place.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/system/connections.hpp"
#include "kit/log_repeat.hpp"

namespace kt_app_lib::server {

inline constexpr auto kAcceptPause = std::chrono::milliseconds(50);
inline constexpr auto kAcceptPauseMax = std::chrono::milliseconds(1600);

// The holder of a connection from `peer` until its account is known: its address (an
// IPv4 peer on an IPv6 socket as the IPv4 address it is).
inline common::share::Holder peer_holder(const boost::asio::ip::tcp::endpoint& peer) {
  auto ip = peer.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = ip.to_v6().to_v4();
  return common::share::Holder::address(ip.to_string());
}

// `socket_context()` gives the execution context or executor each accepted socket runs
// on; `serve(socket, slot)` starts its connection. A failed accept is logged under
// `log_target` as "`failure`: <reason>".
template <class SocketContext, class Serve>
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor& acceptor,
                                                common::system::ConnectionCap& connections,
                                                std::string_view log_target, std::string_view failure,
                                                SocketContext socket_context, Serve serve) {
  namespace asio = boost::asio;
  constexpr auto await = asio::as_tuple(asio::use_awaitable);
  kit::log::Repeated accept_errors(log_target);
  kit::log::Repeated full(log_target, kit::log::Level::Warn);
  auto pause = kAcceptPause;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(socket_context(), await);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      accept_errors.fail("{}: {}", failure, ec.message());
      asio::steady_timer wait(acceptor.get_executor(), pause);
      co_await wait.async_wait(await);
      pause = std::min(2 * pause, kAcceptPauseMax);
      continue;
    }
    accept_errors.clear();
    pause = kAcceptPause;
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // gone already
    auto slot = connections.take(peer_holder(peer));
    if (!slot) {
      full.fail("Refusing connections: {} are open, the most allowed", connections.cap());
      continue;  // the socket closes here
    }
    full.clear();
    boost::system::error_code nodelay_ec;
    socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
    serve(std::move(socket), std::move(*slot));
  }
}

}  // namespace kt_app_lib::server
