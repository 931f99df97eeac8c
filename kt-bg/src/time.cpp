#include "kt_bg/time.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/log.hpp"

namespace kt_bg {

namespace asio = boost::asio;

asio::awaitable<void> SteadyTime::sleep_until(Instant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// A parked sleep: a timer that never expires by itself; advance() cancels it to wake it.
struct ManualTime::Sleeper {
  asio::steady_timer timer;
  Instant deadline;
};

asio::awaitable<void> ManualTime::sleep_until(Instant deadline) {
  auto ex = co_await asio::this_coro::executor;
  while (now_ < deadline) {
    Sleeper sleeper{asio::steady_timer(ex, Instant::max()), deadline};
    sleepers_.insert(&sleeper);
    boost::system::error_code ec;
    try {
      co_await sleeper.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
      sleepers_.erase(&sleeper);
      throw;
    }
    sleepers_.erase(&sleeper);
    // Woken by advance(), or cancelled by the caller: the latter shows in the state.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

void ManualTime::advance(Duration d) {
  now_ += d;
  for (auto* s : sleepers_)
    if (s->deadline <= now_) s->timer.cancel();
}

std::shared_ptr<TimeSource> steady_time() { return std::make_shared<SteadyTime>(); }

Duration tick_period(std::optional<std::uint32_t> ms, std::string_view setting) {
  constexpr auto kDefault = std::chrono::milliseconds(100);
  if (!ms) return kDefault;
  if (*ms == 0) {
    kit::log::warn("kt_bg", "{} is 0, which no timer can run on: using {} ms", setting, kDefault.count());
    return kDefault;
  }
  return std::chrono::milliseconds(*ms);
}

}  // namespace kt_bg
