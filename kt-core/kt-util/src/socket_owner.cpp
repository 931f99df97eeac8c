#include "kt_util/network/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <system_error>

#include <boost/asio/ip/address.hpp>

namespace kt_util::network {

namespace {

namespace stdfs = std::filesystem;
namespace ip = boost::asio::ip;

constexpr int kTcpListen = 10;  // the kernel's TCP_LISTEN state

std::optional<ip::address> parse(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return address.to_v6().to_v4();
  return address;
}

// An address as the kernel's diag id holds it: four 32-bit words in network order.
std::array<__be32, 4> diag_words(const ip::address& address, int family) {
  std::array<__be32, 4> words{};
  if (family == AF_INET) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(words.data(), bytes.data(), bytes.size());
  } else {
    const auto v6 = address.is_v4() ? ip::make_address_v6(ip::v4_mapped, address.to_v4()) : address.to_v6();
    const auto bytes = v6.to_bytes();
    std::memcpy(words.data(), bytes.data(), bytes.size());
  }
  return words;
}

// A descriptor closed with its scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The socket of `family` whose local end is `client` and whose peer is `server`. The
// kernel answers an exact request while it is being sent, so the reply is read without
// waiting; a missing one counts as no socket.
std::optional<ClientSocket> ask_kernel(int family, const ip::address& client, std::uint16_t client_port,
                                       const ip::address& server, std::uint16_t server_port) {
  Fd diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (diag.fd < 0) return std::nullopt;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = static_cast<__u8>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  inet_diag_sockid& id = ask.request.id;
  id.idiag_sport = htons(client_port);
  id.idiag_dport = htons(server_port);
  const auto src = diag_words(client, family);
  const auto dst = diag_words(server, family);
  std::memcpy(id.idiag_src, src.data(), sizeof id.idiag_src);
  std::memcpy(id.idiag_dst, dst.data(), sizeof id.idiag_dst);
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return std::nullopt;

  alignas(nlmsghdr) std::array<char, 8192> reply;
  const ssize_t n = ::recv(diag.fd, reply.data(), reply.size(), MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg)))) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply.data());
  if (!NLMSG_OK(header, static_cast<unsigned>(n)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;  // an error (no such socket) or something else
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // The lookup falls back on a listener at the client's address: only the connection
  // itself, with both ends as asked, counts.
  const auto& got = found->id;
  if (found->idiag_family != family || found->idiag_state == kTcpListen || found->idiag_inode == 0 ||
      got.idiag_sport != id.idiag_sport || got.idiag_dport != id.idiag_dport ||
      std::memcmp(got.idiag_src, id.idiag_src, family == AF_INET ? 4 : 16) != 0 ||
      std::memcmp(got.idiag_dst, id.idiag_dst, family == AF_INET ? 4 : 16) != 0)
    return std::nullopt;
  return ClientSocket{found->idiag_uid, found->idiag_inode};
}

}  // namespace

std::optional<ClientSocket> client_socket(Endpoint client, Endpoint server) {
  const auto client_ip = parse(client.ip);
  const auto server_ip = parse(server.ip);
  if (!client_ip || !server_ip || client_ip->is_v4() != server_ip->is_v4()) return std::nullopt;
  if (client_ip->is_v4()) {
    // A client of an IPv4 address mostly opens an IPv4 socket; one opened for IPv6 holds
    // the mapped addresses.
    if (auto found = ask_kernel(AF_INET, *client_ip, client.port, *server_ip, server.port)) return found;
  }
  return ask_kernel(AF_INET6, *client_ip, client.port, *server_ip, server.port);
}

bool process_holds_socket(std::int32_t pid, std::uint64_t inode, const stdfs::path& proc) {
  if (pid <= 0 || inode == 0) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code dir_ec;
  for (stdfs::directory_iterator it(proc / std::to_string(pid) / "fd", dir_ec), end; !dir_ec && it != end;
       it.increment(dir_ec)) {
    std::error_code link_ec;
    const auto target = stdfs::read_symlink(it->path(), link_ec);
    if (!link_ec && target.native() == wanted) return true;
  }
  return false;
}

bool process_owns_connection(std::int32_t pid, Endpoint client, Endpoint server, const stdfs::path& proc) {
  const auto socket = client_socket(client, server);
  return socket && process_holds_socket(pid, socket->inode, proc);
}

}  // namespace kt_util::network
