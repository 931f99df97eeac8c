// Who holds a TCP connection on this host, read from the process table (/proc): the
// account that opened a socket, and whether a given process holds it. The recipe port
// uses both to decide whom it serves, and the run control to decide which process may
// take over a user's recipe.
//
// A connection is named by the address its peer saw: the client end's ip and port. The
// socket is looked up by that local address in `<proc>/net/tcp`, then `tcp6`. Reads of
// /proc do not wait on a disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kt_util::network {

// The OS account (user id) that opened the socket whose local end is `ip`:`port`; none
// when no such socket exists (gone, or not on this host) or the address does not read.
std::optional<std::uint32_t> connection_uid(std::string_view ip, std::uint16_t port,
                                            const std::filesystem::path& proc = "/proc");

// Whether process `pid` holds the client end of the connection whose client address is
// `ip`:`port` (an address the server saw as its peer): the socket's inode, looked up in
// `<proc>/net/tcp` or `tcp6` by its local address, must be among `<proc>/<pid>/fd`.
bool process_owns_connection(std::int32_t pid, std::string_view ip, std::uint16_t port,
                             const std::filesystem::path& proc = "/proc");

}  // namespace kt_util::network
