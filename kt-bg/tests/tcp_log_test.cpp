// What a recipe-port peer can make the server log: its text is clipped, and the same bad
// request sent again and again is counted instead of logged each time.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "kit/log.hpp"
#include "kt_bg/tcp/server.hpp"
#include "tcp_fixture.hpp"

namespace kt_bg::tcp {
namespace {

namespace asio = boost::asio;
namespace ev = kt_events::events;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Sends every registration over one connection that never names a user, lets the server run to its
// end, and only then judges the error lines captured on the way.
TEST(TcpServerLog, UnknownEventNamesAreClippedAndCounted) {
  kit::log::set_filter("info");
  std::mutex m;
  std::vector<std::string> errors;
  // The capture holds references to `m` and `errors`, so it has to be removed before this test
  // returns, even by a failed ASSERT.
  kit::log::set_capture([&](const kit::log::Record& r) {
    std::lock_guard lock(m);
    if (r.level == kit::log::Level::Error) errors.emplace_back(r.message);
  });

  asio::io_context io;
  ev::GlobalChannels bus(256);
  auto server = testing::loopback_server(io, bus.tx);
  const auto port = server->local_endpoint().port();
  asio::co_spawn(io, server->run(), asio::detached);

  // Fifty registrations of one unknown 10 kB name, one of another, then a known name
  // whose acknowledgement tells that all of them were served.
  const std::string x(10'000, 'x'), y(10'000, 'y');
  std::string flood;
  // The messages follow each other with no separator; the closing bracket alone ends each one.
  // Each is 10,009 bytes, so the 51 long ones make 510,459 bytes.
  for (int i = 0; i < 50; ++i) flood += "[1, [\"" + x + "\"]]";
  flood += "[1, [\"" + y + "\"]]";
  flood += "[1, [\"recipe_status\"]]";
  bool acknowledged = false;
  auto client = [&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket s(io);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    s.set_option(asio::ip::tcp::no_delay(true));
    co_await asio::async_write(s, asio::buffer(flood), asio::use_awaitable);
    asio::streambuf in;
    // Unknown names get no "ack", so the first one read belongs to `recipe_status`, the last
    // message sent.
    co_await asio::async_read_until(s, in, "ack", asio::use_awaitable);
    acknowledged = true;
  };
  asio::steady_timer deadline(io, 30s);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // `||` waits for a branch that succeeds: if the client throws, the 30 s timer decides. Either
    // way Shutdown follows, which ends the accept loop so that `io.run()` can return.
    co_await (client() || deadline.async_wait(asio::use_awaitable));
    bus.send(ev::Shutdown{});
  }, asio::detached);
  io.run();
  kit::log::set_capture({});
  kit::log::set_filter("");

  ASSERT_TRUE(acknowledged) << "every registration was served before the deadline";
  std::vector<std::string> unknown;
  for (const auto& e : errors)
    if (e.starts_with("Unrecognized event: ")) unknown.push_back(e);
  // An ASSERT, because the checks below index three elements.
  ASSERT_EQ(unknown.size(), 3u) << "the first name, its count when the name changed, the second name";
  EXPECT_TRUE(unknown[0].starts_with("Unrecognized event: \"" + std::string(256, 'x') + "... (10000 bytes)\", "))
      << unknown[0].substr(0, 300);
  // Of the 50 equal requests the first is logged in full, which leaves 49 to count.
  EXPECT_NE(unknown[1].find("(and 49 more in "), std::string::npos) << unknown[1].substr(unknown[1].size() - 60);
  EXPECT_TRUE(unknown[2].starts_with("Unrecognized event: \"" + std::string(256, 'y') + "... (10000 bytes)\", "));
  std::size_t logged = 0;
  for (const auto& e : unknown) {
    // The name appears twice in a line, so clipped text takes up to 2 * 256 = 512 bytes and the
    // fixed wording must fit in the rest.
    EXPECT_LT(e.size(), 700u) << "a line holds at most 256 bytes of each peer text";
    logged += e.size();
  }
  // With 510,481 bytes sent, the three lines together may hold at most 5,104 bytes.
  EXPECT_LT(logged * 100, flood.size()) << "well under one byte of log per hundred bytes sent";
}

}  // namespace
}  // namespace kt_bg::tcp
