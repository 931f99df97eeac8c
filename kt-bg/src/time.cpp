#include "kt_bg/time.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

#include "kit/log.hpp"

namespace kt_bg {

namespace asio = boost::asio;

asio::awaitable<void> SteadyTime::sleep_until(Instant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// A parked sleep: a timer that never expires by itself; advance() cancels it to wake it.
// The cancel is posted to the timer's own executor (the sleeping coroutine's strand), so
// it never runs alongside the coroutine that started the wait.
struct ManualTime::Sleeper {
  asio::steady_timer timer;
  Instant deadline;
};

Instant ManualTime::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::size_t ManualTime::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

asio::awaitable<void> ManualTime::sleep_until(Instant deadline) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto sleeper = std::make_shared<Sleeper>(asio::steady_timer(ex, Instant::max()), deadline);
    {
      std::lock_guard lock(mutex_);
      if (now_ >= deadline) break;
      sleepers_.insert(sleeper);
    }
    auto forget = [&] {
      std::lock_guard lock(mutex_);
      sleepers_.erase(sleeper);
    };
    boost::system::error_code ec;
    try {
      co_await sleeper->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
      forget();
      throw;
    }
    forget();
    // Woken by advance(), or cancelled by the caller: the latter shows in the state.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

void ManualTime::advance(Duration d) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += d;
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      if ((*it)->deadline <= now_) {
        due.push_back(*it);
        it = sleepers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
  for (auto& s : due) asio::post(s->timer.get_executor(), [s] { s->timer.cancel(); });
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
