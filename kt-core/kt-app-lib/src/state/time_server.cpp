/*
 * Fetches the date and time from a time server over plain TCP: it connects, sends nothing, reads
 * until the peer closes and parses the collected text as JSON. ping_time_server races exchange
 * against a timer, and whichever finishes first decides the outcome. Failures come back as text
 * inside the answer.
 */
#include "kt_app_lib/state/time_server.hpp"

#include <array>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kt_util/network/resolve.hpp"

// GCC 12 inlines Asio's coroutine frame allocator (aligned_alloc in its recycling cache)
// into these coroutines and then takes the frame's matching operator delete for a
// mismatch; the pair is Asio's own and correct.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kt_app_lib::state::app::datetime {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// The address is taken by value because the coroutine can suspend while it still needs the text.
asio::awaitable<PingAnswer> exchange(std::string address, std::size_t read_cap) {
  auto resolved = co_await kt_util::network::resolve_socket_address(address);
  if (!resolved) co_return std::unexpected(resolved.error().to_string());
  if (resolved->empty()) co_return std::unexpected(std::string("could not resolve to any address"));

  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  for (const auto& endpoint : *resolved) {
    // Closing first lets async_connect open the socket anew with the protocol of this endpoint, so
    // an IPv6 address can follow an IPv4 one. After the loop ec holds the result of the last
    // attempt.
    socket.close(ec);
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) break;
  }
  if (ec) co_return std::unexpected(common::io::Error::from(ec).to_string());
  socket.set_option(tcp::no_delay(true), ec);

  std::string answer;
  std::array<char, 4096> chunk;
  for (;;) {
    const std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // The cap is tested after the append, so answer can pass read_cap by up to one chunk of 4096
    // bytes before the read is given up.
    answer.append(chunk.data(), n);
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(std::string("Failed to read from time server"));
    if (answer.size() > read_cap)
      co_return std::unexpected(fmt::format("Failed to read from time server: the answer is longer than {} bytes", read_cap));
  }
  socket.close(ec);
  auto datetime = Datetime::from_json(answer);
  if (!datetime) co_return std::unexpected(datetime.error().to_string());
  co_return std::move(*datetime);
}

}  // namespace

asio::awaitable<PingAnswer> ping_time_server(std::string address, PingOptions options) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, options.timeout);
  // The || operator cancels the loser. A failed exchange still counts as finished, because its
  // error is a value and not an exception, so a refused connection is reported without waiting for
  // the timeout.
  auto outcome = co_await (exchange(std::move(address), options.read_cap) ||
                           deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(
      fmt::format("Timed out after {} ms waiting for the time server", static_cast<std::int64_t>(options.timeout.count())));
}

}  // namespace kt_app_lib::state::app::datetime
