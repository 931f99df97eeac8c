/*
 * Checks how a TCP connection is traced to the socket of its client end and to the process holding
 * it, using real connections over loopback. Loopback opens both ends within this process and gives
 * their addresses as Endpoints. client_socket turns such a pair into an inode and a user id,
 * process_holds_socket looks for that inode in a process, and process_owns_connection answers from
 * a pid and the two ends. The endpoints are meaningful only after open has returned true.
 */
#include "kt_util/network/socket_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace kt_util::network {
namespace {

// A descriptor closed with its scope.
struct Fd {
  // -1 means nothing to close, so an Fd that was never filled is harmless.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Port 0 lets the kernel choose a free port at bind, which keeps tests from colliding on a fixed
// one.
sockaddr_in loopback(std::uint16_t port = 0) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Returns the port the kernel chose, or 0 on failure.
std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// A listener on 127.0.0.1 and a client connected to it from `client_port` (any when 0;
// the port may be shared with other clients, as the kernel shares it for connections
// to different servers).
struct Loopback {
  Fd listener, client;
  std::uint16_t server_port = 0, client_port = 0;

  // listen must come before connect. No accept is needed: the kernel completes the handshake and
  // keeps the connection in the backlog. After a false return the Fd members still close what was
  // opened.
  bool open(std::uint16_t from = 0) {
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener.fd < 0 || client.fd < 0) return false;
    auto addr = loopback();
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (::listen(listener.fd, 1) != 0) return false;
    server_port = port_of(listener.fd);
    // Must be set before bind, and on both clients, or a second Loopback could not bind the port
    // the first still uses.
    const int on = 1;
    ::setsockopt(client.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto local = loopback(from);
    if (::bind(client.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    addr = loopback(server_port);
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    client_port = port_of(client.fd);
    return true;
  }
  Endpoint client_end() const { return {"127.0.0.1", client_port}; }
  Endpoint server_end() const { return {"127.0.0.1", server_port}; }
};

TEST(SocketOwner, TheProcessHoldingTheClientEndOwnsTheConnection) {
  Loopback conn;
  ASSERT_TRUE(conn.open());
  // The parent was running before this socket was made and has no descriptor for it, so it must
  // not count as an owner.
  struct Case {
    const char* name;
    std::int32_t pid;
    bool owns;
  } cases[] = {
      {"this process", static_cast<std::int32_t>(::getpid()), true},
      {"the parent", static_cast<std::int32_t>(::getppid()), false},
      {"pid 0", 0, false},
      {"a negative pid", -5, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(process_owns_connection(c.pid, conn.client_end(), conn.server_end()), c.owns) << c.name;
  const auto socket = client_socket(conn.client_end(), conn.server_end());
  ASSERT_TRUE(socket.has_value());
  EXPECT_EQ(socket->uid, ::geteuid()) << "the account that opened the client end";
  EXPECT_TRUE(process_holds_socket(::getpid(), socket->inode));
  // The last argument replaces the root of the process table; one that cannot be read gives false,
  // not an error.
  EXPECT_FALSE(process_holds_socket(::getpid(), socket->inode, "/nonexistent-proc")) << "an unreadable table";
}

// One client port serves connections to two servers: each is its own socket, and only
// the one between the ends asked counts; a listener on the client's address is none.
TEST(SocketOwner, AConnectionIsNamedByBothItsEnds) {
  Loopback first, second;
  ASSERT_TRUE(first.open());
  ASSERT_TRUE(second.open(first.client_port)) << "a second connection from the same port";
  ASSERT_EQ(first.client_port, second.client_port);
  const auto one = client_socket(first.client_end(), first.server_end());
  const auto two = client_socket(second.client_end(), second.server_end());
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->inode, two->inode);

  // Port 65535 has no successor: adding 1 would wrap to 0 in 16 bits, so 1 is used then.
  const std::uint16_t unused = static_cast<std::uint16_t>(first.server_port == 65535 ? 1 : first.server_port + 1);
  struct Case {
    const char* name;
    Endpoint client, server;
  } cases[] = {
      {"another server port", first.client_end(), {"127.0.0.1", unused}},
      {"another client port", {"127.0.0.1", first.server_port}, first.server_end()},
      {"the listener's own address as the client end", first.server_end(), {"127.0.0.1", 1}},
      {"not an address", {"local host", first.client_port}, first.server_end()},
      {"an empty address", {"", first.client_port}, first.server_end()},
      {"ends of two families", first.client_end(), {"::1", first.server_port}},
  };
  // An address that cannot be parsed gives no socket, just like a connection that does not exist.
  for (const auto& c : cases) EXPECT_FALSE(client_socket(c.client, c.server).has_value()) << c.name;
  EXPECT_TRUE(client_socket({"::ffff:127.0.0.1", first.client_port}, first.server_end()).has_value())
      << "a mapped address names the same end";
}

}  // namespace
}  // namespace kt_util::network
