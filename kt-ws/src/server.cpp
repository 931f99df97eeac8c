#include "kt_ws/server.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/system/settings.hpp"
#include "kit/log.hpp"
#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/jobs/queue.hpp"
#include "listener.hpp"
#include "log_targets.hpp"

namespace kt_ws::server {

namespace {

// A graceful stop gives the sessions this long to wind down.
constexpr std::chrono::seconds kStopGrace{1};

// "ip:port" (an IPv6 address may be bracketed) -> endpoint.
std::optional<asio::ip::tcp::endpoint> parse_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const auto digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

}  // namespace

void Server::run(kt_app_lib::AppState state, kt_app_lib::server::ServerShutdownHandle shutdown) {
  kit::log::warn(kLog, "No session cookie reader: every WebSocket upgrade is refused");
  run(std::move(state), std::move(shutdown), Options{});
}

void Server::run(kt_app_lib::AppState state, kt_app_lib::server::ServerShutdownHandle shutdown, Options options) {
  const std::string bind_to = state->settings().ws_bind_to();
  const std::string database_url = state->settings().database_url();
  if (!kt_app_lib::db::Connection::connect(database_url)) {
    kit::log::error(kLog, "Unable to connect to database!");
    return;
  }
  // The audit events of the sessions' requests, written by a worker of their own.
  kt_app_lib::jobs::JobQueue jobs([database_url] { return kt_app_lib::db::Connection::connect(database_url); });

  // The room periods come from the settings file as it is now.
  const auto settings = common::system::SystemSettings::read();
  const RoomPeriods periods{settings.live_interval(), settings.recordable_interval()};

  asio::io_context io;
  // Hands the sessions' audit events to the job queue, which may hold its caller while
  // it is full: never on an I/O thread. Destroyed before `io`.
  asio::thread_pool blocking(1);
  auto ctx = std::make_shared<session::ServerContext>(session::ServerContext{
      .rooms = std::make_shared<WsServer>(io.get_executor(), periods),
      .state = state,
      .queue = jobs.handle(),
      .handlers = std::move(options.handlers),
      .sessions = options.sessions ? std::move(options.sessions) : std::make_shared<const access::NoSessions>(),
      .origin_allowed = options.origin_allowed
                            ? std::move(options.origin_allowed)
                            : access::HttpPages(state->settings().servers.http.ip, state->settings().servers.http.port),
      .hosts = kt_app_lib::server::framing::HostRule(state->settings().servers.ws.ip),
      .blocking = blocking.get_executor(),
  });
  kit::log::info(kLog, "WsServer Actor started...");

  auto listener = std::make_shared<WsListener>(io, ctx);
  const auto endpoint = parse_endpoint(bind_to);
  if (!endpoint) {
    kit::log::error(kLog, "Invalid WebSocket address {}", bind_to);
    return;
  }
  if (auto bound = listener->bind(*endpoint); !bound) {
    kit::log::error(kLog, "Unable to bind the WebSocket server to {}: {}", bind_to, bound.error().message());
    return;
  }
  listener->start();
  // A stop closes the listener and gives the sessions a grace period to wind down;
  // those still open then are cut off.
  auto stop = std::make_shared<kt_app_lib::server::StopHandle>([&io, listener] {
    listener->stop();
    auto timer = std::make_shared<asio::steady_timer>(io, kStopGrace);
    timer->async_wait([timer, &io](boost::system::error_code) { io.stop(); });
  });
  shutdown.register_server(stop);
  if (options.on_listening) options.on_listening(listener->local_endpoint().port());

  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < n; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& w : workers) w.join();
  stop->finished();
}

}  // namespace kt_ws::server
