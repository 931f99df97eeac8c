// The TCP server through which recipe processes (Python children of this program) talk
// to the system. It serves no request itself: a registered connection's requests go on
// the bus as RxTcpSocket, and the TxTcpSocket texts meant for a connection are written
// back to it, whole and back to back.
//
// Who may connect: only this host. A peer on a loopback address, or on the very address
// the connection was accepted on (a recipe connects to the configured address, which may
// be a LAN address of this machine); any other peer is logged and closed at once.
//
// Threads: the accept loop and each connection's task run on strands of their own, made
// from the executor run() is awaited on (the hal runtime has one thread per core). A
// connection task owns its socket, read buffer and registration alone; connections share
// only the bus. Each task subscribes its own bus
// receiver when the connection is accepted and ends on Shutdown, on the peer closing or
// resetting the connection, or when more than CommandScanner::kDefaultCap bytes of an
// unfinished message are pending.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/io.hpp"
#include "kit/error.hpp"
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

class Server {
 public:
  // `version`: the application version sent in the "registered_user" reply (the
  // recorded build's git_version, or empty when none is recorded).
  Server(boost::asio::ip::tcp::acceptor listener, kt_events::events::Sender bus, std::string version,
         std::shared_ptr<TimeSource> time = steady_time());
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The accept loop: returns when Shutdown arrives on the bus. Connection tasks are not
  // awaited; each ends on its own receipt of Shutdown. Call once.
  boost::asio::awaitable<void> run();

  boost::asio::ip::tcp::endpoint local_endpoint() const { return listener_.local_endpoint(); }

 private:
  boost::asio::awaitable<void> serve();
  boost::asio::ip::tcp::acceptor listener_;
  kt_events::events::Sender bus_;
  std::string version_;
  std::shared_ptr<TimeSource> time_;
};

// The task of one connection (started by the accept loop; public for tests).
boost::asio::awaitable<void> handle_client(boost::asio::ip::tcp::socket socket, kt_events::events::SocketAddr peer,
                                           kt_events::events::Sender bus, kt_events::events::Receiver rx,
                                           std::string version);

kt_events::events::SocketAddr to_socket_addr(const boost::asio::ip::tcp::endpoint& endpoint);

// Whether process `pid` holds the client end of the connection whose client address is
// `client` (an address the server saw as its peer): the socket's inode, looked up in
// `<proc>/net/tcp` or `tcp6` by its local address, must be among `<proc>/<pid>/fd`. For
// the recipe registration, which accepts a process id only from the process that owns
// the registering connection (or from a child this program started).
bool process_owns_connection(std::int32_t pid, const kt_events::events::SocketAddr& client,
                             const std::filesystem::path& proc = "/proc");

}  // namespace kt_bg::tcp
