// Who holds a TCP connection on this host: the account that opened its client end, and
// whether a given process holds that end. The recipe port uses both to decide whom it
// serves, and the run control to decide which process may take over a user's recipe.
//
// A connection is named by both its ends, as the server sees them: the peer's address
// (the client end) and the server's own. The client end alone does not name one socket:
// the kernel gives one local port to connections to different servers, and a listener
// of another program may sit on it too. The socket is asked of the kernel by that exact
// pair (sock_diag over netlink): one lookup, answered before the request returns, so it
// never waits and costs the same however many sockets the host holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kt_util::network {

// One end of a connection: an address in text form ("127.0.0.1", "::1") and a port.
struct Endpoint {
  std::string_view ip;
  std::uint16_t port = 0;
};

// The client end's socket: the OS account (user id) that opened it, and its inode.
struct ClientSocket {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const ClientSocket&, const ClientSocket&) = default;
};

// The socket at the client end of the connection from `client` to `server`; none when no
// such connection exists (gone, not on this host) or an address does not read.
std::optional<ClientSocket> client_socket(Endpoint client, Endpoint server);

// Whether process `pid` holds the socket `inode` among `<proc>/<pid>/fd`.
bool process_holds_socket(std::int32_t pid, std::uint64_t inode, const std::filesystem::path& proc = "/proc");

// Whether process `pid` holds the client end of the connection from `client` to `server`.
bool process_owns_connection(std::int32_t pid, Endpoint client, Endpoint server,
                             const std::filesystem::path& proc = "/proc");

}  // namespace kt_util::network
