// A recipe's "get_device" round trip on 127.0.0.1, as a recipe process meets it: the
// recipe port (kt_bg::tcp::Server) and DeviceHal on an io_context that four threads run
// (the hal runtime's shape), one simulated pump of user 7 (ticked every 100 ms as usual),
// and a client that registers as that user and then asks for the pump one request at a
// time, timing each from its send to the last byte of its reply. Prints p50, p99 and max
// beside the goal (p99 under 5 ms). Not a Google Benchmark: the figure is a distribution.
//
//   recipe_round_trip_bench      (ROUND_TRIPS=5000; KT_LOG, warn by default)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/log.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_bg/device_hal.hpp"
#include "kt_bg/tcp/command.hpp"
#include "kt_bg/tcp/server.hpp"
#include "kt_bg/workers.hpp"

namespace {

namespace asio = boost::asio;
namespace ev = kt_events::events;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "recipe_round_trip_bench: %s\n", what);
  std::exit(1);
}

// A blocking client speaking the recipe framing; replies are cut out of the stream by
// the server's own scanner.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) fail("socket");
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string ask(const std::string& message) {
    for (std::size_t sent = 0; sent < message.size();) {
      const auto n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) fail("send");
      sent += static_cast<std::size_t>(n);
    }
    for (;;) {
      if (auto reply = scanner_.next()) return *reply;
      char buf[65536];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) fail("the server closed or did not answer within 10 s");
      if (!scanner_.append(std::string_view(buf, static_cast<std::size_t>(n)))) fail("reply too long");
    }
  }

 private:
  int fd_;
  kt_bg::tcp::CommandScanner scanner_;
};

}  // namespace

int main() {
  kit::log::init_from_env();
  if (!std::getenv("KT_LOG")) kit::log::set_filter("warn");  // a line per connection would drown the figures
  const int round_trips = [] {
    const char* env = std::getenv("ROUND_TRIPS");
    return env ? std::max(100, std::atoi(env)) : 5000;
  }();
  auto state = kt_app_lib::new_app_state(common::system::SystemSettings::defaults(), 4096);
  ev::GlobalChannels watch(state->channels());

  asio::io_context io;
  std::optional<std::expected<asio::ip::tcp::acceptor, common::io::Error>> listener;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { listener = co_await kt_bg::tcp::bind_listener("127.0.0.1:0"); },
                 asio::detached);
  io.run();
  io.restart();
  if (!listener || !*listener) fail("the listener does not bind on 127.0.0.1");
  kt_bg::tcp::Server server(std::move(**listener), state->channels().tx, "bench");
  const auto port = server.local_endpoint().port();
  auto inbox = kt_events::queue::channel<ev::EventPtr>(kt_bg::kDeviceHalInbox);
  kt_bg::device_hal::DeviceHal hal(state, state->channels().tx, std::move(inbox.second), inbox.first,
                                   std::make_shared<kt_bg::SteadyTime>());
  asio::co_spawn(io, server.run(), asio::detached);
  asio::co_spawn(io, hal.run(), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

  std::vector<double> ms;
  {
    Client client(port);
    client.ask(R"([0, "7"])");
    const auto added = client.ask(
        R"([2, {"request": "add_device", "payload": {"device_type": "peristaltic_pump", "size": 1, "kind": 0, "name": "feed", "interface": 0}}])");
    if (added.find("ack") == std::string::npos) fail("add_device was not acknowledged");
    const std::string request = R"([2, {"request": "get_device", "payload": {"device_id": 1}}])";
    if (client.ask(request).find("peristaltic_pump") == std::string::npos) fail("get_device does not answer the pump");
    ms.reserve(static_cast<std::size_t>(round_trips));
    for (int i = 0; i < round_trips; ++i) {
      const auto t0 = Clock::now();
      client.ask(request);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  (void)watch.send(ev::Shutdown{});
  for (auto& t : threads) t.join();

  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
  std::printf("recipe get_device round trip on 127.0.0.1, %d requests one at a time\n", round_trips);
  std::printf("  %-5s %9.3f ms\n", "p50", at(0.50));
  std::printf("  %-5s %9.3f ms   goal < 5 ms\n", "p99", at(0.99));
  std::printf("  %-5s %9.3f ms\n", "max", ms.back());
  return 0;
}
