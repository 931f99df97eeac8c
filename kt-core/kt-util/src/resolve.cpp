/*
 * Turns "host:port" text into TCP endpoints inside a coroutine. A literal IP address yields one
 * endpoint without any lookup, while a host name is awaited on the resolver and may yield several.
 * Malformed text and resolver failures come back as an Error value.
 */
#include "kt_util/network/resolve.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kt_util::network {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::io::Error;
using common::io::ErrorKind;

asio::awaitable<std::expected<std::vector<tcp::endpoint>, Error>> resolve_socket_address(std::string address) {
  // The last colon splits the text, so "[::1]:80" gives host "[::1]" and port "80"; the brackets
  // are then stripped because make_address takes the bare form.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos)
    co_return std::unexpected(Error::custom(ErrorKind::InvalidInput, "invalid socket address"));
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (auto ip = asio::ip::make_address(host, ec); !ec) {
    std::uint16_t number = 0;
    auto [end, failed] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The whole port text must be consumed: "80x" stops early, "70000" overflows 16 bits and an
    // empty port has no digits, so each is refused.
    if (failed != std::errc() || end != port.data() + port.size())
      co_return std::unexpected(Error::custom(ErrorKind::InvalidInput, "invalid port value"));
    endpoints.emplace_back(ip, number);
    co_return endpoints;
  }
  // Only a host name goes to the resolver; other text is refused without a lookup.
  const bool name = !host.empty() && host.size() <= 253 && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.';
  });
  if (!name) co_return std::unexpected(Error::custom(ErrorKind::InvalidInput, "invalid socket address"));
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // numeric_service rules out service names such as "http", and redirect_error puts a failure in
  // ec instead of throwing.
  auto found = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(Error::from(ec));
  for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

}  // namespace kt_util::network
