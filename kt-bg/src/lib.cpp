#include "kt_bg/lib.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <random>

#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kt_bg/bg/worker.hpp"
#include "kt_bg/device_hal.hpp"
#include "kt_bg/tcp/server.hpp"
#include "kt_events/broadcast_asio.hpp"
#include "src/strand.hpp"
#include "src/log_targets.hpp"

namespace kt_bg {

namespace asio = boost::asio;
namespace ev = kt_events::events;

namespace {


// Each worker object lives as long as its task.
asio::awaitable<void> run_device_hal(std::shared_ptr<device_hal::DeviceHal> hal) { co_await hal->run(); }
asio::awaitable<void> run_tcp_server(std::shared_ptr<tcp::Server> server) { co_await server->run(); }
asio::awaitable<void> run_bg_worker(std::shared_ptr<bg::BgWorker> worker, ev::Sender bus) {
  co_await worker->run(std::move(bus));
}

// Until Shutdown arrives on `rx`. An interrupt logs "ctrl-c received...", broadcasts
// Shutdown and pauses 500 ms; that Shutdown then comes back through `rx`. When both are
// ready at once, either goes first; a wait that lost the race keeps what it got. A
// lagged receive may have lost a Shutdown: the loop then waits for the next one.
asio::awaitable<void> wait_for_shutdown(ev::Sender bus, ev::Receiver& rx, std::shared_ptr<TimeSource> time) {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set interrupt(ex, SIGINT);
  std::minstd_rand rng{std::random_device{}()};
  std::optional<kt_events::broadcast::RecvResult<ev::GlobalEvent>> held;
  bool interrupted = false;
  for (;;) {
    if (!held && !interrupted) {
      auto [order, signal_ec, signal, rx_ex, got] =
          co_await asio::experimental::make_parallel_group(
              interrupt.async_wait(asio::deferred), asio::co_spawn(ex, kt_events::broadcast::recv(rx), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      (void)signal;
      interrupted = !signal_ec;
      if (!rx_ex && (got || !got.error().is<kt_events::broadcast::Cancelled>())) held = std::move(got);
    }
    if (interrupted && (!held || (rng() & 1))) {
      interrupted = false;
      kit::log::info(kTarget, "ctrl-c received...");
      if (auto sent = bus.send(ev::Shutdown{}); !sent)
        kit::log::error(kTarget, "Error sending shutdown signal: {}", kit::debug(sent.error()));
      co_await time->sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    auto got = std::move(*held);
    held.reset();
    if (got ? (*got)->is<ev::Shutdown>() : got.error().is<kt_events::broadcast::Closed>()) co_return;
  }
}

// On the service's own strand. Each worker below runs on a strand of its own beside it.
asio::awaitable<std::expected<void, common::io::Error>> serve(kt_app_lib::AppState state, ServiceOptions options) {
  kit::log::info(kTarget, "Background service starting...");
  // Subscribed first: a Shutdown sent while the workers start still ends the wait.
  auto channels = state->channels();
  const auto& settings = state->settings();
  auto ex = co_await asio::this_coro::executor;

  const auto address = settings.tcp_bind_to();
  auto listener = co_await tcp::bind_listener(address);
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  kit::log::info("kt_bg::tcp::server", "TCP Socket listening on: {}", address);

  boost::system::error_code port_ec;
  const auto recipe_port = tcp::to_socket_addr(listener->local_endpoint(port_ec));
  auto [hal_tx, hal_rx] = kt_events::queue::channel<ev::EventPtr>(kDeviceHalInbox);
  const WorkerContext context{state, channels.tx, hal_tx, options.time};

  const auto build = state->build_info();
  asio::co_spawn(ex,
                 run_tcp_server(std::make_shared<tcp::Server>(std::move(*listener), channels.tx,
                                                              build ? build->git_version : std::string(),
                                                              tcp::ServerOptions{
                                                                  .time = options.time,
                                                                  .accounts = std::make_shared<tcp::DatabaseAccountBook>(
                                                                      settings.database_path())})),
                 asio::detached);
  asio::co_spawn(ex, options.workers->can_manager(context), asio::detached);
  auto serial = options.workers->serial_manager(context);
  if (!serial)
    co_return std::unexpected(common::io::Error::custom(common::io::ErrorKind::Other, kit::debug(serial.error())));
  asio::co_spawn(ex, std::move(*serial), asio::detached);
  asio::co_spawn(ex, options.workers->pal_worker(context), asio::detached);
  auto hal = std::make_shared<device_hal::DeviceHal>(state, channels.tx, std::move(hal_rx), hal_tx, options.time,
                                                     recipe_port);
  asio::co_spawn(ex, run_device_hal(std::move(hal)), asio::detached);
  asio::co_spawn(ex, run_bg_worker(std::make_shared<bg::BgWorker>(state, bg::BgOptions{options.time}), channels.tx),
                 asio::detached);

  co_await wait_for_shutdown(channels.tx, channels.rx, options.time);
  kit::log::info(kTarget, "Exiting manager thread...");
  co_return std::expected<void, common::io::Error>{};
}

}  // namespace

asio::awaitable<std::expected<void, common::io::Error>> run(kt_app_lib::AppState state, ServiceOptions options) {
  return detail::on_own_strand(serve(std::move(state), std::move(options)));
}

// Not a coroutine: the options are made here, outside any co_await expression.
asio::awaitable<std::expected<void, common::io::Error>> run(kt_app_lib::AppState state) {
  return run(std::move(state), ServiceOptions{});
}

}  // namespace kt_bg
