#include "kt_bg/lib.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "kit/log.hpp"
#include "kt_events/broadcast_asio.hpp"

namespace kt_bg {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace events = kt_events::events;

namespace {
constexpr std::string_view kTarget = "kt_bg";
}

asio::awaitable<void> run(kt_app_lib::AppState state) {
  auto channels = state->channels();
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set interrupt(ex, SIGINT);
  kit::log::info(kTarget, "Background service starting...");
  for (;;) {
    auto got = co_await (interrupt.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         kt_events::broadcast::recv(channels.rx));
    if (got.index() == 0) {
      if (std::get<0>(std::get<0>(got))) break;  // the signal set went away
      kit::log::info(kTarget, "ctrl-c received...");
      if (auto sent = channels.send(events::Shutdown{}); !sent)
        kit::log::error(kTarget, "Error sending shutdown signal: {}", kit::debug(sent.error()));
      asio::steady_timer grace(ex, std::chrono::milliseconds(500));
      co_await grace.async_wait(asio::use_awaitable);
      continue;
    }
    auto& received = std::get<1>(got);
    if (!received) {
      if (received.error().is<kt_events::broadcast::Closed>()) break;
      kit::log::error(kTarget, "Bus receive error: {}", received.error().to_string());
      continue;
    }
    if ((*received)->is<events::Shutdown>()) break;
  }
  kit::log::info(kTarget, "Background service shutting down...");
}

}  // namespace kt_bg
