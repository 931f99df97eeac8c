// Test helper: a browser stand-in on a WebSocket of 127.0.0.1, whose every operation
// runs the client's own io_context until it completes or a deadline passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "frames.hpp"

namespace kt_ws::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline constexpr std::chrono::seconds kDeadline{5};

class Client;
bool served(Client& c, std::vector<std::string>* skipped = nullptr);

// A browser stand-in: every operation runs the client's own io_context until it
// completes or the deadline passes (then the connection is cut and the call fails).
class Client {
 public:
  struct Options {
    std::string target = "/ws/";
    std::optional<std::string> cookie = std::nullopt;
    std::optional<std::string> origin = std::nullopt;
    std::optional<std::string> host = std::nullopt;  // "127.0.0.1:<port>" when unset
  };

  boost::system::error_code connect(std::uint16_t port, const Options& o) {
    auto& layer = beast::get_lowest_layer(ws_);
    auto ec = run([&](auto done) { layer.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), done); });
    if (ec) return ec;
    ws_.set_option(websocket::stream_base::decorator([o](websocket::request_type& req) {
      if (o.cookie) req.set(beast::http::field::cookie, *o.cookie);
      if (o.origin) req.set(beast::http::field::origin, *o.origin);
    }));
    const std::string host = o.host.value_or("127.0.0.1:" + std::to_string(port));
    return run([&](auto done) { ws_.async_handshake(response, host, o.target, done); });
  }
  boost::system::error_code send(std::string_view text) {
    ws_.text(true);
    return run([&](auto done) { ws_.async_write(asio::buffer(text), done); });
  }
  // The next text; none when the connection ends or the deadline passes.
  std::optional<std::string> read() {
    buffer_.consume(buffer_.size());
    if (run([&](auto done) { ws_.async_read(buffer_, done); })) return std::nullopt;
    return beast::buffers_to_string(buffer_.data());
  }
  // The next frame named `name`, skipping others (kept in `skipped`); none when it has
  // not come by the deadline, however many others do.
  std::optional<test::Frame> read_frame(std::string_view name, std::vector<std::string>* skipped = nullptr) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      auto text = read();
      if (!text) break;
      auto f = test::parse_frame(*text);
      if (f && f->name == name) return f;
      if (skipped) skipped->push_back(*text);
    }
    return std::nullopt;
  }
  websocket::stream<beast::tcp_stream>& ws() { return ws_; }
  template <class Start>
  boost::system::error_code run(Start start) {
    std::optional<boost::system::error_code> result;
    start([&](boost::system::error_code ec, auto&&...) { result = ec; });
    io_.restart();
    io_.run_for(kDeadline);
    if (!result) {
      beast::get_lowest_layer(ws_).socket().close();
      io_.restart();
      io_.run();
      return asio::error::timed_out;
    }
    return *result;
  }

  websocket::response_type response;

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  beast::flat_buffer buffer_;
};

// Sends "list_rooms" and reads up to its answer: every request sent before has been
// served by then.
inline bool served(Client& c, std::vector<std::string>* skipped) {
  if (c.send(R"({"request":"list_rooms","payload":null})")) return false;
  while (auto t = c.read()) {
    if (!test::parse_frame(*t)) return true;
    if (skipped) skipped->push_back(*t);
  }
  return false;
}

}  // namespace kt_ws::test
