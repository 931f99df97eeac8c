// The listening side of the WebSocket server: accepts connections, reads the upgrade
// request and admits it, then runs the connection as a WsSession.
//
// Admission, in this order: the framing and the Host must pass the rules of
// kt_app_lib/server/framing.hpp (else 400), the path must be exactly "/ws/" (else 404,
// empty body), the method GET (else 405), the Origin must pass the cross-origin rule
// (else 403), the session cookie must carry a login that still stands (else the reply of
// a route without a login: 200 with the "unauthorized" error object); then the WebSocket
// handshake, which refuses a request that is not a valid upgrade with 400. A refused
// connection is closed after its reply.
//
// While it serves, the listener watches the count of writes that can end a session
// (SessionResolver::ends()) once a live period, and when it has moved, checks the login
// of every open session again and ends those that no longer stand (WsSession::end).
//
// Connections: at most kMaxConnections at once, and never more than a quarter of the
// descriptor limit. When full, the connection that has waited longest for its upgrade
// request is closed to make room; when every connection is past that, the newest is
// closed. A failed accept is counted in the log and followed by a pause that grows while
// accepts keep failing.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/system/connections.hpp"
#include "session.hpp"

namespace kt_ws::server {

class WsListener : public std::enable_shared_from_this<WsListener> {
 public:
  static constexpr std::size_t kMaxConnections = 1024;

  WsListener(asio::io_context& io, std::shared_ptr<const session::ServerContext> ctx);
  WsListener(const WsListener&) = delete;
  WsListener& operator=(const WsListener&) = delete;

  std::expected<void, boost::system::error_code> bind(const asio::ip::tcp::endpoint& endpoint);
  asio::ip::tcp::endpoint local_endpoint() const;
  // Accepts until stop().
  void start();
  // From any thread: stops accepting, deletes the rooms and ends every session. The
  // io_context then runs out of work once the sessions have wound down.
  void stop();

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<WsListener> self);
  static asio::awaitable<void> watch_loop(std::shared_ptr<WsListener> self);
  static asio::awaitable<void> serve(std::shared_ptr<WsListener> self, asio::ip::tcp::socket socket,
                                     common::system::ConnectionCap::Slot slot);
  // False when stopped: the session must not start.
  bool track(std::uint64_t key, const std::shared_ptr<session::WsSession>& s);
  void untrack(std::uint64_t key);

  asio::io_context& io_;
  const std::shared_ptr<const session::ServerContext> ctx_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer watch_timer_;  // on the acceptor's strand
  common::system::ConnectionCap connections_;
  // Where the session resolver and the logins' checks run (they may block on the
  // database); one thread, so a slow database holds up upgrades and checks, never the
  // connections already open.
  asio::thread_pool checks_{1};

  std::mutex mutex_;  // guards what follows: sessions start and end on many threads
  bool stopped_ = false;
  std::uint64_t next_key_ = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<session::WsSession>> sessions_;
};

}  // namespace kt_ws::server
