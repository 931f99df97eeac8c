// The WebSocket server under a realistic load: 5 rooms (the lab and four sandboxes),
// 10 sessions each, live and recordable periods of 100 ms, each room's user with a
// simulated lab of devices (the lab full, 60 devices in each sandbox). A producer puts a timestamped text for every room on the bus
// at 10 Hz; the reported lag is from that send to each client's receipt.
//
// Counters: lag_p50_us, lag_p99_us, lag_max_us over every (event, client) pair;
// rss_mb and peak_rss_mb of this process (server and clients together); lab_devices;
// live_frame_kb, the size of the lab's live frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/system/settings.hpp"
#include "kt_app_lib/handlers/message.hpp"
#include "kt_app_lib/state.hpp"
#include "listener.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using common::user::UserId;
using Clock = std::chrono::steady_clock;

constexpr int kRooms = 5;
constexpr int kSessionsPerRoom = 10;
constexpr auto kPeriod = std::chrono::milliseconds(100);
constexpr int kEvents = 100;  // per room: 10 s at 10 Hz

double rss_mb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(line.find_first_of("0123456789"))) / 1024.0;
  return 0;
}

UserId room_user(int i) { return i == 0 ? UserId::lab() : UserId::user(static_cast<std::uint32_t>(i)); }

// One browser: joins its room, then records the lag of every probe text.
asio::awaitable<void> client(std::uint16_t port, UserId room, std::uint32_t account, std::atomic<int>& joined,
                             std::mutex& mutex, std::vector<double>& lags, std::atomic<bool>& done,
                             std::atomic<int>& complete) {
  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                     asio::use_awaitable);
  ws.set_option(websocket::stream_base::decorator([account](websocket::request_type& req) {
    req.set(beast::http::field::cookie, "sessionid=t" + std::to_string(account));
  }));
  co_await ws.async_handshake("127.0.0.1", "/ws/", asio::use_awaitable);
  const std::string join = R"({"request":"join","payload":{"user_id":")" + room.to_string() +
                           R"(","app_user_id":")" + std::to_string(account) + R"("}})";
  co_await ws.async_write(asio::buffer(join), asio::use_awaitable);
  beast::flat_buffer buffer;
  // In the room once its "joined" names the room.
  const std::string in_room = R"(\"user_id\":\")" + room.to_string() + R"(\")";
  for (;;) {
    buffer.consume(buffer.size());
    co_await ws.async_read(buffer, asio::use_awaitable);
    const std::string text = beast::buffers_to_string(buffer.data());
    if (text.rfind(R"(["joined")", 0) == 0 && text.find(in_room) != std::string::npos) break;
  }
  ++joined;
  int mine = 0;
  while (!done) {
    buffer.consume(buffer.size());
    boost::system::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const auto now = Clock::now().time_since_epoch().count();
    const std::string text = beast::buffers_to_string(buffer.data());
    if (text.rfind("probe ", 0) != 0) continue;
    const long long sent = std::stoll(text.substr(6));
    {
      std::lock_guard lock(mutex);
      lags.push_back(static_cast<double>(now - sent) / 1000.0);
    }
    if (++mine == kEvents) break;
  }
  if (mine == kEvents) ++complete;
}

void BM_WsLag(benchmark::State& st) {
  for (auto _ : st) {
    auto state = kt_app_lib::new_app_state(common::system::SystemSettings::defaults(), 4096);
    int lab_devices = 0;
    const char* kinds[] = {"peristaltic_pump", "syringe_pump", "pinch_valve", "solenoid_valve", "ph_probe",
                           "temperature_probe", "balance", "pressure_transducer", "optical_density"};
    for (int r = 0; r < kRooms; ++r) {
      auto setup = state->setup(room_user(r));
      int n = 0;
      // A full lab (every device id taken); 60 devices in each sandbox.
      for (int i = 0; i < (r == 0 ? 254 : 60); ++i)
        if (setup.add_sim_device(kinds[i % std::size(kinds)], room_user(r), true)) ++n;
      if (r == 0) lab_devices = n;
    }
    const auto live = state->user_state(UserId::lab()).to_live_stream();

    auto sessions = std::make_shared<kt_ws::access::FakeSessionResolver>();
    for (std::uint32_t a = 1; a <= kRooms * kSessionsPerRoom; ++a) sessions->add("t" + std::to_string(a), {a, true});
    asio::io_context io;
    auto ctx = std::make_shared<kt_ws::session::ServerContext>(kt_ws::session::ServerContext{
        .rooms = std::make_shared<kt_ws::server::WsServer>(io.get_executor(), kt_ws::server::RoomPeriods{kPeriod, kPeriod}),
        .state = state,
        .queue = std::nullopt,
        .handlers = {},
        .sessions = sessions,
        .origin_allowed = kt_ws::access::HttpPages("127.0.0.1", 5000),
        .hosts = kt_app_lib::server::framing::HostRule("127.0.0.1"),
    });
    auto listener = std::make_shared<kt_ws::server::WsListener>(io, ctx);
    if (!listener->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
      st.SkipWithError("bind");
      return;
    }
    const auto port = listener->local_endpoint().port();
    listener->start();
    std::vector<std::thread> server_threads;
    for (int i = 0; i < 2; ++i) server_threads.emplace_back([&io] { io.run(); });

    asio::io_context client_io;
    std::atomic<int> joined{0};
    std::atomic<bool> done{false};
    std::atomic<int> complete{0};  // clients that received every probe
    std::mutex mutex;
    std::vector<double> lags;
    std::thread client_thread;
    // One browser after the other: sessions that all join at once flood each other's
    // inboxes with "joined" frames of the placeholder room and get dropped from rooms.
    for (int r = 0; r < kRooms; ++r) {
      for (int s = 0; s < kSessionsPerRoom; ++s) {
        const int n = r * kSessionsPerRoom + s;
        asio::co_spawn(client_io,
                       client(port, room_user(r), static_cast<std::uint32_t>(n + 1), joined, mutex, lags, done,
                              complete),
                       asio::detached);
        if (n == 0) client_thread = std::thread([&client_io] { client_io.run(); });
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (joined <= n && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    auto bus = state->channels();
    auto next = Clock::now();
    for (int e = 0; e < kEvents; ++e) {
      std::this_thread::sleep_until(next);
      next += kPeriod;
      for (int r = 0; r < kRooms; ++r) {
        const auto now = Clock::now().time_since_epoch().count();
        (void)bus.tx.send(kt_events::events::TxWebSocket{{room_user(r), "probe " + std::to_string(now)}});
      }
    }
    const double rss = rss_mb("VmRSS:");
    const double peak = rss_mb("VmHWM:");
    // The last probes arrive; a client that lost some would wait for ever.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (complete < kRooms * kSessionsPerRoom && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = true;
    client_io.stop();  // a client dropped from its room waits for nothing more
    client_thread.join();
    listener->stop();
    for (auto& t : server_threads) t.join();

    std::sort(lags.begin(), lags.end());
    auto pct = [&](double p) { return lags.empty() ? 0.0 : lags[static_cast<std::size_t>(p * (lags.size() - 1))]; };
    st.counters["lag_p50_us"] = pct(0.50);
    st.counters["lag_p99_us"] = pct(0.99);
    st.counters["lag_max_us"] = lags.empty() ? 0.0 : lags.back();
    st.counters["samples"] = static_cast<double>(lags.size());
    st.counters["clients_complete"] = complete.load();
    st.counters["rss_mb"] = rss;
    st.counters["peak_rss_mb"] = peak;
    st.counters["lab_devices"] = lab_devices;
    st.counters["live_frame_kb"] = live ? static_cast<double>(live->size()) / 1024.0 : 0.0;
  }
}
BENCHMARK(BM_WsLag)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
