// A time server on 127.0.0.1 for tests: answers every connection with `answer` and
// closes it, or, with `hold`, keeps every connection open without a word. Runs on the
// test's io_context; stop() closes the listener and the held connections.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kt_test {

struct FakeTimeServer {
  FakeTimeServer(boost::asio::io_context& io, std::string answer, bool hold = false)
      : acceptor(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    boost::asio::co_spawn(io, serve(std::move(answer), hold), boost::asio::detached);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
  void stop() {
    boost::system::error_code ec;
    acceptor.close(ec);
    held.clear();
  }

  boost::asio::ip::tcp::acceptor acceptor;
  std::vector<boost::asio::ip::tcp::socket> held;
  int connections = 0;

 private:
  boost::asio::awaitable<void> serve(std::string answer, bool hold) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    for (;;) {
      auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++connections;
      if (hold) {
        held.push_back(std::move(socket));
        continue;
      }
      co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
  }
};

}  // namespace kt_test
