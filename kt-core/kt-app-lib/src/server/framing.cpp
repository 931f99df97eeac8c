/*
 * Decides, before a request is routed, whether its framing fields agree with each other and
 * whether its Host names this server. The server runs fault() first and host_of() after it, so the
 * Host that is then passed to HostRule::allows() is the only one. Hosts written as addresses are
 * compared as 16 bytes, with IPv4 held in its IPv6-mapped form, so one comparison covers both
 * families; the rest are compared as names.
 */
#include "kt_app_lib/server/framing.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/text/utf8.hpp"
#include "kt_app_lib/server/origin.hpp"

namespace kt_app_lib::server::framing {

namespace {

using common::text::iequals;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Counts the non-empty elements of a comma-separated field value (empty ones are
// allowed by the list syntax) and whether each is "chunked".
void count_codings(std::string_view value, std::size_t& codings, bool& only_chunked) {
  for (;;) {
    const auto comma = value.find(',');
    // Without a comma, substr(0, npos) takes the rest of the value. "gzip, , chunked" counts two
    // codings and clears only_chunked.
    const auto item = trim(value.substr(0, comma));
    if (!item.empty()) {
      ++codings;
      if (!iequals(item, "chunked")) only_chunked = false;
    }
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

using Address = std::array<std::uint8_t, 16>;

// "127.0.0.1", "::1" or "[::1]" → the address; none for anything else (names, zones).
std::optional<Address> parse_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // INET6_ADDRSTRLEN includes the terminator, so a shorter text leaves room for the zero that
  // inet_pton needs.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Address out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, buf, &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, buf, &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool is_v4(const Address& a) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, sizeof kPrefix) == 0;
}

bool is_wildcard(const Address& a) {
  static constexpr Address kAnyV6{};
  Address any_v4{};
  any_v4[10] = any_v4[11] = 0xff;
  return a == kAnyV6 || a == any_v4;
}

// For IPv4 the whole 127.x.x.x range is loopback, for IPv6 only ::1.
bool is_loopback(const Address& a) {
  if (is_v4(a)) return a[12] == 127;
  static constexpr Address kLoopbackV6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a == kLoopbackV6;
}

// Reads the interface list on each call, so an address added while the server runs is found. If
// the list cannot be read, the answer is no.
bool is_interface_address(const Address& a) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // getifaddrs lists interfaces without an address with a null pointer here.
    if (!i->ifa_addr) continue;
    Address own{};
    if (i->ifa_addr->sa_family == AF_INET) {
      own[10] = own[11] = 0xff;
      std::memcpy(own.data() + 12, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(own.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    found = own == a;
  }
  ::freeifaddrs(list);
  return found;
}

// `name` must already be in lower case, as header_host() returns it; only the machine's own name
// is lowered here.
bool is_machine_name(std::string_view name) {
  char buf[256] = {};
  // The last byte of the zeroed buffer is held back, so even a truncated name ends in a zero.
  if (::gethostname(buf, sizeof buf - 1) != 0) return false;
  std::string own(buf);
  for (auto& c : own) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (own.empty()) return false;
  return name == own || name == own + ".local";
}

}  // namespace

// Returns the first rule broken, or none when the framing is acceptable. `version` is 11 for
// HTTP/1.1 and 10 for HTTP/1.0.
std::optional<std::string_view> fault(unsigned version, const Fields& fields) {
  std::size_t hosts = 0;
  std::size_t codings = 0;
  bool transfer_encoding = false;
  bool only_chunked = true;
  bool content_length = false;
  for (const auto& [name, value] : fields) {
    if (iequals(name, "Host")) {
      ++hosts;
    } else if (iequals(name, "Content-Length")) {
      content_length = true;
    } else if (iequals(name, "Transfer-Encoding")) {
      transfer_encoding = true;
      // The counts run on over repeated fields, so two "Transfer-Encoding: chunked" lines give two
      // codings and are refused below.
      count_codings(value, codings, only_chunked);
    }
  }
  if (transfer_encoding) {
    // The two fields would give the body two different ends.
    if (content_length) return "both Transfer-Encoding and Content-Length";
    // Zero codings (an empty value) and "chunked, chunked" both fail the count, the second
    // although only_chunked still holds.
    if (codings != 1 || !only_chunked) return "a transfer coding other than chunked";
    if (version < 11) return "Transfer-Encoding in HTTP/1.0";
  }
  if (hosts > 1) return "more than one Host";
  if (hosts == 0 && version >= 11) return "HTTP/1.1 without Host";
  return std::nullopt;
}

std::optional<std::string_view> host_of(const Fields& fields) {
  for (const auto& [name, value] : fields)
    if (iequals(name, "Host")) return value;
  return std::nullopt;
}

HostRule::HostRule(std::string_view listen_address) {
  // A wildcard address or a name leaves listen_ unset, and then only the other tests in allows()
  // can accept an address.
  if (auto a = parse_address(listen_address); a && !is_wildcard(*a)) listen_ = *a;
}

bool HostRule::allows(std::string_view host_header, std::string_view local_address) const {
  std::string host = origin::header_host(host_header);  // lower case, without the port
  if (host.empty()) return false;
  // A host that parses as an address is settled in this block and never compared as a name.
  if (auto a = parse_address(host)) {
    if (is_loopback(*a) || (listen_ && *a == *listen_)) return true;
    // The address this connection came in on is tried before the interface list, which costs a
    // system call.
    if (auto local = parse_address(local_address); local && *a == *local) return true;
    return is_interface_address(*a);
  }
  if (host.back() == '.') host.pop_back();  // "localhost." names the same host
  return host == "localhost" || is_machine_name(host);
}

}  // namespace kt_app_lib::server::framing
