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
// Connections: at most Limits::connections at once, and never more than a quarter of
// the descriptor limit, shared by holder (common/system/connections.hpp): a connection is
// its peer address's until its upgrade is admitted, then its account's; one holder holds
// at most a quarter of the places, or Limits::per_account when that is more (an upgrade
// admitted beyond it answers 503). The connection that has waited longest for its
// upgrade request, and a socket already in its closing handshake, may be let go to make
// room: the holder's own for a newcomer over its share, else the one of the holder with
// the most; a newcomer that finds none is closed. A failed accept is counted
// in the log and followed by a pause that grows while accepts keep failing.
//
// Open sockets are shared out by account (common/share.hpp): each holds a place of its
// account's. One account holds at most Limits::per_account sockets: a further one closes
// that account's socket that has gone longest without sending anything with 1008 (policy
// violation). Sockets in all hold at most the connection cap less a reserve of a
// sixteenth, so that a newcomer can always be heard: when they are full, the socket of
// the account that holds the most (the newcomer's own when it is one of them) that has
// gone longest without sending anything is closed with 1013 (try again later) to let the
// newcomer in. So no one account, however many sockets it opens, keeps out another.
// A socket in its closing handshake (ended by itself or let go for a newcomer) no longer
// holds a place, but stays tracked until it has closed, so that stop() and the login
// watch still reach it.
// A socket that has sent nothing for Limits::ping_answer gets a ping, and is closed when
// it has not answered (nor sent anything else) Limits::ping_answer later.
// The send queues of all sockets hold at most Limits::send_budget bytes, an account's at
// most a quarter of it (session::SendBudget).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/system/connections.hpp"
#include "session.hpp"

namespace kt_ws::server {

struct Limits {
  // Connections at once (lowered to a quarter of the descriptor limit).
  std::size_t connections = 1024;
  // Open sockets of one account.
  std::size_t per_account = 32;
  // How long a socket may stay silent before it is pinged, and then how long it has to
  // answer.
  std::chrono::milliseconds ping_answer = std::chrono::seconds(60);
  // The bytes that the send queues of all sockets hold together.
  std::size_t send_budget = std::size_t{64} << 20;
  // How long a socket may take to close (session::Allowance::closing).
  std::chrono::milliseconds closing = std::chrono::seconds(30);
};

class WsListener : public std::enable_shared_from_this<WsListener> {
 public:
  static constexpr std::size_t kMaxConnections = Limits{}.connections;

  WsListener(asio::io_context& io, std::shared_ptr<const session::ServerContext> ctx, Limits limits = {});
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
  const Limits limits_;
  common::system::ConnectionCap connections_;
  const std::size_t max_sockets_;  // open sockets in all: the cap less its reserve
  common::share::Pool sockets_;    // their places, by account
  const std::shared_ptr<session::SendBudget> send_budget_;
  // Where the session resolver and the logins' checks run (they may block on the
  // database); one thread, so a slow database holds up upgrades and checks, never the
  // connections already open.
  asio::thread_pool checks_{1};

  std::mutex mutex_;  // guards what follows: sessions start and end on many threads
  bool stopped_ = false;
  std::uint64_t next_key_ = 0;
  std::map<std::uint64_t, std::weak_ptr<session::WsSession>> sessions_;  // by key: oldest first
};

}  // namespace kt_ws::server
