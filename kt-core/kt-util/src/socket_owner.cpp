#include "kt_util/network/socket_owner.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <boost/asio/ip/address.hpp>

namespace kt_util::network {

namespace {

namespace stdfs = std::filesystem;

// The kernel prints each 32-bit word of an address in hex as the host reads it, so the
// word's bytes in memory are the address's bytes in network order, on any endianness.
std::optional<std::array<unsigned char, 16>> parse_hex_address(std::string_view hex, std::size_t& length) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    std::uint32_t value = 0;
    for (char c : hex.substr(word * 8, 8)) {
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
      else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
      else return std::nullopt;
    }
    std::memcpy(bytes.data() + word * 4, &value, 4);
  }
  length = hex.size() / 2;
  return bytes;
}

bool same_endpoint(std::string_view field, const boost::asio::ip::address& ip, std::uint16_t port) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::size_t length = 0;
  auto bytes = parse_hex_address(field.substr(0, colon), length);
  if (!bytes) return false;
  std::uint32_t field_port = 0;
  try {
    field_port = static_cast<std::uint32_t>(std::stoul(std::string(field.substr(colon + 1)), nullptr, 16));
  } catch (const std::exception&) {
    return false;
  }
  if (field_port != port) return false;
  boost::asio::ip::address_v6 v6;
  if (length == 4) {
    boost::asio::ip::address_v4::bytes_type b4;
    std::memcpy(b4.data(), bytes->data(), 4);
    const boost::asio::ip::address_v4 v4(b4);
    return ip == boost::asio::ip::address(v4) ||
           (ip.is_v6() && ip.to_v6().is_v4_mapped() && ip.to_v6().to_v4() == v4);
  }
  boost::asio::ip::address_v6::bytes_type b6;
  std::memcpy(b6.data(), bytes->data(), 16);
  v6 = boost::asio::ip::address_v6(b6);
  if (ip.is_v4()) return v6.is_v4_mapped() && v6.to_v4() == ip.to_v4();
  return ip.to_v6().to_bytes() == v6.to_bytes();
}

struct SocketEntry {
  std::string inode;
  std::uint32_t uid = 0;
};

// The socket whose local end is `ip`:`port`.
std::optional<SocketEntry> find_socket(const stdfs::path& table, const boost::asio::ip::address& ip,
                                       std::uint16_t port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (inode == "0" || !same_endpoint(local, ip, port)) continue;
    SocketEntry entry{inode, 0};
    const auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), entry.uid);
    if (ec != std::errc() || end != uid.data() + uid.size()) return std::nullopt;
    return entry;
  }
  return std::nullopt;
}

std::optional<SocketEntry> find_client_socket(const stdfs::path& proc, std::string_view client_ip,
                                              std::uint16_t client_port) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(client_ip, ec);
  if (ec) return std::nullopt;
  auto entry = find_socket(proc / "net" / "tcp", ip, client_port);
  if (!entry) entry = find_socket(proc / "net" / "tcp6", ip, client_port);
  return entry;
}

}  // namespace

std::optional<std::uint32_t> connection_uid(std::string_view ip, std::uint16_t port, const stdfs::path& proc) {
  const auto socket = find_client_socket(proc, ip, port);
  if (!socket) return std::nullopt;
  return socket->uid;
}

bool process_owns_connection(std::int32_t pid, std::string_view ip, std::uint16_t port, const stdfs::path& proc) {
  if (pid <= 0) return false;
  const auto socket = find_client_socket(proc, ip, port);
  if (!socket) return false;
  const std::string wanted = "socket:[" + socket->inode + "]";
  std::error_code dir_ec;
  for (stdfs::directory_iterator it(proc / std::to_string(pid) / "fd", dir_ec), end; !dir_ec && it != end;
       it.increment(dir_ec)) {
    std::error_code link_ec;
    const auto target = stdfs::read_symlink(it->path(), link_ec);
    if (!link_ec && target.native() == wanted) return true;
  }
  return false;
}

}  // namespace kt_util::network
