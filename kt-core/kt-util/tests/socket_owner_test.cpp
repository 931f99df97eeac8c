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
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A loopback connection made by this process: the listener, the client end and the
// client end's address as the server sees its peer.
struct Loopback {
  Fd listener, client;
  std::string ip;
  std::uint16_t port = 0;

  bool open() {
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener.fd < 0 || client.fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
    if (::listen(listener.fd, 1) != 0) return false;
    if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
    sockaddr_in local{};
    len = sizeof local;
    if (::getsockname(client.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(local.sin_port);
    return true;
  }
};

TEST(SocketOwner, TheProcessHoldingTheClientEndOwnsTheConnection) {
  Loopback conn;
  ASSERT_TRUE(conn.open());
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
    EXPECT_EQ(process_owns_connection(c.pid, conn.ip, conn.port), c.owns) << c.name;
  EXPECT_EQ(connection_uid(conn.ip, conn.port), ::geteuid()) << "the account that opened the client end";
}

TEST(SocketOwner, NoSuchSocketOrAddressIsNobodys) {
  Loopback conn;
  ASSERT_TRUE(conn.open());
  const std::uint16_t other = static_cast<std::uint16_t>(conn.port == 65535 ? 1 : conn.port + 1);
  struct Case {
    const char* name;
    std::string ip;
    std::uint16_t port;
  } cases[] = {
      {"another port", conn.ip, other},
      {"not an address", "local host", conn.port},
      {"empty address", "", conn.port},
  };
  const auto self = static_cast<std::int32_t>(::getpid());
  for (const auto& c : cases) {
    EXPECT_FALSE(process_owns_connection(self, c.ip, c.port)) << c.name;
    EXPECT_FALSE(connection_uid(c.ip, c.port).has_value()) << c.name;
  }
  EXPECT_FALSE(process_owns_connection(self, conn.ip, conn.port, "/nonexistent-proc")) << "an unreadable table";
}

}  // namespace
}  // namespace kt_util::network
