// The TCP server through which recipe processes (Python children of this program) talk
// to the system. It serves no request itself: a registered connection's requests go on
// the bus as RxTcpSocket, and the TxTcpSocket texts meant for a connection are written
// back to it, whole and back to back.
//
// Who may connect: only this host. A peer on a loopback address, or on the very address
// the connection was accepted on (a recipe connects to the configured address, which may
// be a LAN address of this machine); any other peer is logged and closed at once.
//
// Who may register: a connection may act for a user only when the process at its client
// end runs under this program's OS account or was started by this program (see
// process_table.hpp). Any other registration is logged and the connection closed; the
// reply texts stay as they are, so a refused peer sees only the closed connection.
//
// How long a recipe may act: a recipe's connection acts (registers, registers events,
// posts requests, is written to) only while its run goes on and its user's account
// exists and is not locked (accounts.hpp). Both are asked again for every message, not
// once per connection, and every watch period while the connection is quiet; when
// either fails the connection is logged and closed. So the end or kill of a run, and the
// lock or deletion of an account, silence every process of that recipe, also one that
// escaped the run and still holds its connection.
//
// Bounds: at most ServerOptions::max_connections connections at once (and never more than
// a quarter of the descriptor limit, so the HTTP server always has descriptors to accept
// with), shared by holder (common/share.hpp): a connection is held by the OS account that
// opened its client end until it registers, then by the user it registered as, and no
// holder keeps more than ServerOptions::max_per_user places. So one account's recipes
// cannot take the port from another account's or the lab's. A registration beyond the
// user's share is logged and closed. While a connection waits for its registration it
// may be let go for a newer one (of its own holder when that one is at its share, else
// of the holder with the most; the one stalled longest first), so silent local
// connections cannot keep a recipe from registering; a connection beyond the cap is
// closed at once only when no such connection is left to let go. A connection that has
// not registered a user within the registration timeout is closed, and so is one whose
// peer does not take a write within the write timeout (a recipe that stopped reading
// would otherwise hold its task, socket and bus receiver for good).
//
// Threads: the accept loop and each connection's task run on strands of their own, made
// from the executor run() is awaited on (the hal runtime has one thread per core). A
// connection task owns its socket, read buffer and registration alone; connections share
// only the bus and the connection count. Each task subscribes its own bus receiver when
// the connection is accepted and ends on Shutdown,
// on the peer closing or resetting the connection, on a failed or overdue write, on a
// refused or overdue registration, or when more than CommandScanner::kDefaultCap bytes of
// an unfinished message are pending.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/io.hpp"
#include "common/system/connections.hpp"
#include "kit/error.hpp"
#include "kt_bg/tcp/accounts.hpp"
#include "kt_bg/tcp/process_table.hpp"
#include "kt_bg/time.hpp"
#include "kt_events/events.hpp"

namespace kt_bg::tcp {

inline constexpr std::size_t kReadBufferSize = 32768;

// A listener on `address` ("ip:port"; "[::1]:59000" for IPv6; the host part may also be
// a name, resolved without blocking), with address reuse, on the calling coroutine's
// executor. Every address the text resolves to is tried in turn; when none binds, the
// last bind error, and InvalidInput when the text names no address at all.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::acceptor, common::io::Error>> bind_listener(
    std::string address);

struct ServerOptions {
  std::size_t max_connections = 256;
  // The places one holder keeps at most: one user's registered connections, or one OS
  // account's connections that have not registered yet.
  std::size_t max_per_user = 32;
  Duration write_timeout = std::chrono::seconds(10);
  // A recipe registers first thing after it connects.
  Duration register_timeout = std::chrono::seconds(2);
  // How often a quiet recipe connection looks whether its run goes on and its account
  // stands.
  Duration watch_period = std::chrono::seconds(1);
  std::shared_ptr<TimeSource> time = steady_time();
  std::shared_ptr<const ProcessTable> processes = std::make_shared<ProcfsProcessTable>();
  // The accounts recipes act for. Without a book no recipe of a numbered user is trusted
  // (the lab's runs have no account).
  std::shared_ptr<AccountBook> accounts{};
};

class Server {
 public:
  // `version`: the application version sent in the "registered_user" reply (the
  // recorded build's git_version, or empty when none is recorded).
  Server(boost::asio::ip::tcp::acceptor listener, kt_events::events::Sender bus, std::string version,
         ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The accept loop: returns when Shutdown arrives on the bus. Connection tasks are not
  // awaited; each ends on its own receipt of Shutdown. Call once.
  boost::asio::awaitable<void> run();

  boost::asio::ip::tcp::endpoint local_endpoint() const { return listener_.local_endpoint(); }
  // Connections whose tasks are running now.
  std::size_t connections() const { return cap_.open(); }
  std::size_t cap() const { return cap_.cap(); }

 private:
  boost::asio::awaitable<void> serve();
  boost::asio::ip::tcp::acceptor listener_;
  kt_events::events::Sender bus_;
  std::string version_;
  ServerOptions options_;
  // Its slots live in the connection tasks, which may outlive the server object.
  common::system::ConnectionCap cap_;
};

// The task of one connection (started by the accept loop; public for tests).
boost::asio::awaitable<void> handle_client(boost::asio::ip::tcp::socket socket, kt_events::events::SocketAddr peer,
                                           kt_events::events::Sender bus, kt_events::events::Receiver rx,
                                           std::string version, ServerOptions options = {});

kt_events::events::SocketAddr to_socket_addr(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace kt_bg::tcp
