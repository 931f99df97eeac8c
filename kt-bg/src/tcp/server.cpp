#include "kt_bg/tcp/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "kit/log.hpp"
#include "kt_events/broadcast_asio.hpp"

namespace kt_bg::tcp::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::io::Error;
using common::io::ErrorKind;

namespace {

constexpr std::string_view kTarget = "kt_bg::tcp::server";

std::string text(const tcp::endpoint& e) {
  return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                             : fmt::format("{}:{}", e.address().to_string(), e.port());
}

}  // namespace

struct Server::Inner {
  tcp::acceptor acceptor;
};

Server::Server(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::string Server::local_address() const {
  boost::system::error_code ec;
  auto e = inner_->acceptor.local_endpoint(ec);
  return ec ? std::string() : text(e);
}

asio::awaitable<std::expected<Server, Error>> Server::bind(std::string address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return std::unexpected(Error::custom(ErrorKind::InvalidInput, "invalid socket address"));
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  // An address needs no resolver (and no resolver thread); a host name does.
  if (auto ip = asio::ip::make_address(host, ec); !ec) {
    std::uint16_t number = 0;
    auto [end, failed] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (failed != std::errc() || end != port.data() + port.size())
      co_return std::unexpected(Error::custom(ErrorKind::InvalidInput, "invalid port value"));
    endpoints.emplace_back(ip, number);
  } else {
    tcp::resolver resolver(ex);
    auto found = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(Error::from(ec));
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  }

  std::optional<Error> last;
  for (const auto& endpoint : endpoints) {
    tcp::acceptor acceptor(ex);
    if (acceptor.open(endpoint.protocol(), ec) || acceptor.set_option(tcp::acceptor::reuse_address(true), ec) ||
        acceptor.bind(endpoint, ec) || acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
      last = Error::from(ec);
      continue;
    }
    co_return Server(std::make_unique<Inner>(Inner{std::move(acceptor)}));
  }
  if (last) co_return std::unexpected(*last);
  co_return std::unexpected(Error::custom(ErrorKind::InvalidInput, "could not resolve to any addresses"));
}

asio::awaitable<void> Server::run(Server server, kt_events::events::Receiver rx) {
  for (;;) {
    auto got = co_await kt_events::broadcast::recv(rx);
    if (got ? (*got)->is<kt_events::events::Shutdown>() : got.error().is<kt_events::broadcast::Closed>()) break;
  }
  kit::log::info(kTarget, "TCP socket server shutting down...");
  (void)server;  // held, and with it the listener, until now
}

}  // namespace kt_bg::tcp::server
