// What both servers check in a request header before they read anything else: the
// message framing and the Host.
//
// Framing: a request is read only when the server and any proxy in front of it must
// agree where it ends. Refused: Transfer-Encoding together with Content-Length; any
// transfer coding but a single "chunked" (also "chunked, identity", "xchunked" and two
// Transfer-Encoding fields); Transfer-Encoding in an HTTP/1.0 request; an HTTP/1.1
// request without Host or with more than one. The server answers a refusal with 400 and
// closes the connection, since the next request on it cannot be found safely.
//
// Host: a browser sends the name it resolved, so a page whose own name was made to
// resolve to this machine (DNS rebinding) reaches the server under that foreign name.
// Only Host values naming this server are accepted (any port): "localhost", the
// listening address, the address the connection arrived on, any loopback address, any
// address of the machine's interfaces, the machine's host name and that name under
// ".local" (mDNS). Another name, even one that resolves here, is refused with 400.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kt_app_lib::server::framing {

// Header fields in the order received.
using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

// Why the request's framing is refused (a short fixed text for the log), or none.
// `version` is 10 for HTTP/1.0, 11 for HTTP/1.1.
std::optional<std::string_view> fault(unsigned version, const Fields& fields);

// The first Host field of `fields`, or none.
std::optional<std::string_view> host_of(const Fields& fields);

class HostRule {
 public:
  // No listening address of its own (a wildcard one adds nothing either).
  HostRule() = default;
  // `listen_address` is the address the server binds ("127.0.0.1", "0.0.0.0", "::1").
  explicit HostRule(std::string_view listen_address);

  // Whether the Host value `host_header` names this server; `local_address` is the
  // address the connection was accepted on (text, as the socket gives it). Called on any
  // thread; the host name and the interface addresses are read at each call that needs
  // them (both can change while the program runs).
  bool allows(std::string_view host_header, std::string_view local_address) const;

 private:
  using Address = std::array<std::uint8_t, 16>;  // IPv4 as ::ffff:a.b.c.d
  std::optional<Address> listen_;
};

}  // namespace kt_app_lib::server::framing
