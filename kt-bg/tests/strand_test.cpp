// on_own_strand on an io_context that four threads run: a caller's cancellation reaches
// the spawned task on the task's own strand whenever it comes (before the task starts,
// while it yields, while it is parked, after it has ended), and every call completes
// exactly once.
// Built for ThreadSanitizer too (label "threads").
#include "src/strand.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kt_bg::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits until cancelled, then completes with operation_aborted on `strand`. Counts in
// `off_strand` the cancellations that came on any other thread, and in `no_slot` the
// waits that could never be cancelled (they complete at once).
struct ParkUntilCancelled {
  template <class Handler>
  void operator()(Handler handler, Strand strand, std::atomic<int>* off_strand, std::atomic<int>* no_slot) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) {
      ++*no_slot;
      asio::post(strand, [handler = std::move(handler)]() mutable { std::move(handler)(boost::system::error_code()); });
      return;
    }
    slot.assign([handler = std::move(handler), strand, off_strand](asio::cancellation_type) mutable {
      if (!strand.running_in_this_thread()) ++*off_strand;
      asio::post(strand, [handler = std::move(handler)]() mutable {
        std::move(handler)(boost::system::error_code(asio::error::operation_aborted));
      });
    });
  }
};

struct Counts {
  std::atomic<int> off_strand{0};
  std::atomic<int> no_slot{0};
};

// Yields `yields` times on its strand, then parks until cancelled when `park` is set.
asio::awaitable<int> task(int yields, bool park, Counts& counts) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < yields; ++i) {
    auto hop = asio::post(ex, asio::use_awaitable);
    co_await std::move(hop);
  }
  if (park) {
    auto parked = asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        ParkUntilCancelled{}, asio::use_awaitable, *ex.target<Strand>(), &counts.off_strand, &counts.no_slot);
    co_await std::move(parked);
  }
  co_return yields;
}

asio::awaitable<int> caller(int yields, bool park, Counts& counts) {
  auto run = on_own_strand(task(yields, park, counts));
  co_return co_await std::move(run);
}

// The other way a caller is cancelled: a branch of || that ends first, here after
// `hops` hops on the caller's executor.
asio::awaitable<int> racer(int yields, bool park, int hops, Counts& counts) {
  using namespace asio::experimental::awaitable_operators;
  auto other = [](int n) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < n; ++i) {
      auto hop = asio::post(ex, asio::use_awaitable);
      co_await std::move(hop);
    }
  };
  auto race = on_own_strand(task(yields, park, counts)) || other(hops);
  auto won = co_await std::move(race);
  co_return won.index() == 0 ? std::get<0>(won) : -1;
}

constexpr int kCalls = 400;
int yields_of(int i) { return i % 5; }
bool parks(int i) { return i % 4 == 3; }

struct Outcome {
  int completions = 0;
  std::optional<int> value;
  bool aborted = false;
  bool other_error = false;
};

// kCalls calls on an io_context that four threads run; each one's end is recorded.
class OnOwnStrand : public ::testing::Test {
 protected:
  OnOwnStrand() : work_(asio::make_work_guard(io)) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~OnOwnStrand() override { stop(); }

  // The completion handler of call i.
  auto recorder(int i) {
    return [this, i](std::exception_ptr e, int value) {
      std::lock_guard lock(mutex_);
      auto& o = outcomes[static_cast<std::size_t>(i)];
      ++o.completions;
      if (!e) {
        o.value = value;
      } else {
        try {
          std::rethrow_exception(e);
        } catch (const boost::system::system_error& error) {
          (error.code() == asio::error::operation_aborted ? o.aborted : o.other_error) = true;
        } catch (...) {
          o.other_error = true;
        }
      }
      ++finished_;
      finished_cv_.notify_all();
    };
  }

  // Waits (a minute at most) for every call to end, then lets the threads go. Expects
  // each call to have ended once and no cancellation to have come off its task's
  // strand; whether all ended.
  bool wait_all() {
    bool all = false;
    {
      std::unique_lock lock(mutex_);
      all = finished_cv_.wait_for(lock, 60s, [&] { return finished_ == kCalls; });
    }
    if (!all) io.stop();
    stop();
    EXPECT_TRUE(all) << "every call ends; " << finished_ << " of " << kCalls << " did";
    EXPECT_EQ(counts.off_strand.load(), 0) << "cancellations delivered off the task's strand";
    EXPECT_EQ(counts.no_slot.load(), 0) << "parked tasks that could not be cancelled";
    for (int i = 0; all && i < kCalls; ++i)
      EXPECT_EQ(outcomes[static_cast<std::size_t>(i)].completions, 1) << "call " << i;
    return all;
  }

  asio::io_context io{4};
  Counts counts;
  std::vector<Outcome> outcomes = std::vector<Outcome>(kCalls);

 private:
  void stop() {
    work_.reset();
    threads_.clear();  // joins
  }

  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::jthread> threads_;
  std::mutex mutex_;
  std::condition_variable finished_cv_;
  int finished_ = 0;
};

TEST_F(OnOwnStrand, CancelledFromAnotherThreadItReachesTheTaskOnItsStrand) {
  std::deque<asio::cancellation_signal> signals(kCalls);  // outlive the io threads
  // Call i is cancelled right after call i + i % 6 starts: some before their task runs,
  // some while it yields or waits, some after it has ended.
  std::vector<std::vector<int>> cancel_after(kCalls);
  for (int i = 0; i < kCalls; ++i) cancel_after[static_cast<std::size_t>(std::min(kCalls - 1, i + i % 6))].push_back(i);

  for (int i = 0; i < kCalls; ++i) {
    // The caller runs on a strand of its own; the emit hands the cancellation to it.
    asio::co_spawn(asio::make_strand(io), caller(yields_of(i), parks(i), counts),
                   asio::bind_cancellation_slot(signals[static_cast<std::size_t>(i)].slot(), recorder(i)));
    for (int j : cancel_after[static_cast<std::size_t>(i)])
      signals[static_cast<std::size_t>(j)].emit(asio::cancellation_type::terminal);
  }
  ASSERT_TRUE(wait_all());
  for (int i = 0; i < kCalls; ++i) {
    const auto& o = outcomes[static_cast<std::size_t>(i)];
    EXPECT_FALSE(o.other_error) << "call " << i;
    if (parks(i)) {
      EXPECT_TRUE(o.aborted) << "call " << i << ": a parked task ends only by the cancellation";
    } else if (o.value) {
      EXPECT_EQ(*o.value, yields_of(i)) << "call " << i;
    } else {
      EXPECT_TRUE(o.aborted) << "call " << i;
    }
  }
}

// The way the workers' callers are cancelled: the other branch of || ends first, and
// the cancellation starts on the caller's strand.
TEST_F(OnOwnStrand, CancelledByARaceItEndsOnceWithTheWinner) {
  for (int i = 0; i < kCalls; ++i)
    asio::co_spawn(asio::make_strand(io), racer(yields_of(i), parks(i), i % 7, counts), recorder(i));
  ASSERT_TRUE(wait_all());
  for (int i = 0; i < kCalls; ++i) {
    const auto& o = outcomes[static_cast<std::size_t>(i)];
    EXPECT_FALSE(o.aborted || o.other_error) << "call " << i << ": || ends with a value";
    if (parks(i)) {
      EXPECT_EQ(o.value, -1) << "call " << i << ": a parked task loses the race";
    } else if (o.value != -1) {
      EXPECT_EQ(o.value, yields_of(i)) << "call " << i;
    }
  }
}

// A caller on the io_context's own executor (no strand, never cancelled): the task's end
// may resume it at once on the task's thread.
TEST_F(OnOwnStrand, ACallerWithoutAStrandGetsEveryResult) {
  for (int i = 0; i < kCalls; ++i) asio::co_spawn(io.get_executor(), caller(yields_of(i), false, counts), recorder(i));
  ASSERT_TRUE(wait_all());
  for (int i = 0; i < kCalls; ++i) {
    const auto& o = outcomes[static_cast<std::size_t>(i)];
    EXPECT_EQ(o.value, yields_of(i)) << "call " << i;
  }
}

}  // namespace
}  // namespace kt_bg::detail
