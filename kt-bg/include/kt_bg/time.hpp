// Steady time for the background workers, injectable so that tests move it by hand.
//
// Workers never read std::chrono::steady_clock or arm an Asio timer directly: they ask a
// TimeSource for now() and await sleep_until(). The real source is the steady clock with
// Asio timers; ManualTime only moves when a test calls advance(), which wakes every sleep
// whose deadline has come, in deadline order.
//
// Threads: ManualTime may be shared by coroutines on several threads and moved by the
// test's thread; a sleep is woken on its own coroutine's executor (its worker's strand).
// A sleep is cancellable through the awaiting coroutine's cancellation slot (the ||
// operator), like any Asio wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kt_bg {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Instant now() const = 0;
  // Returns once now() >= deadline (at once when it already is).
  virtual boost::asio::awaitable<void> sleep_until(Instant deadline) = 0;
  boost::asio::awaitable<void> sleep_for(Duration d) { return sleep_until(now() + d); }
};

class SteadyTime final : public TimeSource {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_until(Instant deadline) override;
};

class ManualTime final : public TimeSource {
 public:
  explicit ManualTime(Instant start = Instant{} + std::chrono::hours(1)) : now_(start) {}
  Instant now() const override;
  boost::asio::awaitable<void> sleep_until(Instant deadline) override;
  // Moves time forward and wakes the sleeps that are due; the woken coroutines run when
  // their io_context runs next.
  void advance(Duration d);
  // The sleeps not yet woken.
  std::size_t sleepers() const;

 private:
  struct Sleeper;
  mutable std::mutex mutex_;
  Instant now_;
  std::set<std::shared_ptr<Sleeper>> sleepers_;
};

std::shared_ptr<TimeSource> steady_time();

// A periodic tick: due at once, then every period after the start. The schedule is
// anchored to the start, so a tick that is polled late is due straight away and the
// ones missed meanwhile follow one after the other (a burst), never skipped.
class Interval {
 public:
  Interval(Instant start, Duration period) : next_(start), period_(period) {}
  Instant next() const { return next_; }
  Duration period() const { return period_; }
  // The instant the tick was planned for, when it is due at `now`; the schedule moves
  // on by one period.
  std::optional<Instant> poll(Instant now) {
    if (now < next_) return std::nullopt;
    const Instant due = next_;
    next_ += period_;
    return due;
  }

 private:
  Instant next_;
  Duration period_;
};

// A tick period from an optional millisecond setting: 100 ms when unset; 0, which no
// timer can run on, is also taken as 100 ms, with a warning naming the setting.
Duration tick_period(std::optional<std::uint32_t> ms, std::string_view setting);

}  // namespace kt_bg
