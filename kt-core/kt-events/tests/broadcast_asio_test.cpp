#include "kt_events/broadcast_asio.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "kt_events/events.hpp"

namespace kt_events::broadcast {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;

// Runs one coroutine that receives once, and records where it resumed.
struct Received {
  std::optional<RecvResult<int>> result;
  std::thread::id thread;
};

asio::awaitable<void> receive_once(Receiver<int>& rx, Received& out) {
  out.result = co_await recv(rx);
  out.thread = std::this_thread::get_id();
}

TEST(KtEventsBroadcastAsio, ParkedReceiveWakesOnSend) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(4);
  Received got;
  asio::co_spawn(io, receive_once(rx, got), asio::detached);
  // Runs after the coroutine has parked (the io_context runs handlers in order).
  asio::post(io, [&tx = tx] { ASSERT_TRUE(tx.send(5)); });
  io.run();

  ASSERT_TRUE(got.result.has_value());
  ASSERT_TRUE(got.result->has_value()) << got.result->error().to_string();
  EXPECT_EQ(***got.result, 5);
}

TEST(KtEventsBroadcastAsio, ReceiveCompletesOnTheReceiversOwnThread) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(4);
  Received got;
  std::promise<void> started;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        started.set_value();
        co_await receive_once(rx, got);
      },
      asio::detached);
  std::thread io_thread([&] { io.run(); });
  const auto io_id = io_thread.get_id();

  ASSERT_EQ(started.get_future().wait_for(kDeadline), std::future_status::ready);
  ASSERT_TRUE(tx.send(9));  // from this thread, not the io thread
  io_thread.join();

  ASSERT_TRUE(got.result.has_value());
  ASSERT_TRUE(got.result->has_value());
  EXPECT_EQ(***got.result, 9);
  EXPECT_EQ(got.thread, io_id);
  EXPECT_NE(got.thread, std::this_thread::get_id());
}

// Parking and waking race with a sender on another thread many times over; nothing may
// be lost or reordered and the loop must not hang.
TEST(KtEventsBroadcastAsio, EverySendFromAnotherThreadArrivesInOrder) {
  constexpr int kCount = 3000;
  asio::io_context io;
  auto [tx, rx] = channel<int>(4096);
  std::vector<int> seen;
  std::promise<void> finished;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (seen.size() < kCount) {
          auto got = co_await recv(rx);
          if (!got) break;
          seen.push_back(**got);
        }
        finished.set_value();
      },
      asio::detached);
  std::thread io_thread([&] { io.run(); });
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.send(i));
  auto done = finished.get_future();
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  io_thread.join();

  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], i);
}

// A send from another thread wakes the last coroutine of an io_context, parked on a
// strand; the io_context then runs out of work and is destroyed at once, while the
// sending thread may still be inside the send. Nothing of the io_context (the strand
// among it) may be touched by the sender after that. Many rounds: the window is small.
TEST(KtEventsBroadcastAsio, AnIoContextEndingRightAfterItsLastWakeIsLeftAlone) {
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds; ++round) {
    auto [tx, rx] = channel<int>(4);
    std::promise<void> parked;
    std::thread io_thread([&rx = rx, &parked] {
      asio::io_context io;
      asio::co_spawn(
          asio::make_strand(io),
          [&]() -> asio::awaitable<void> {
            parked.set_value();
            (void)co_await recv(rx);
          },
          asio::detached);
      io.run();
    });  // the io_context ends with the thread
    ASSERT_EQ(parked.get_future().wait_for(kDeadline), std::future_status::ready) << "round " << round;
    ASSERT_TRUE(tx.send(round)) << "round " << round;
    io_thread.join();
  }
}

TEST(KtEventsBroadcastAsio, ReadyValueIsReturnedWithoutParking) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  std::vector<int> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          auto got = co_await recv(rx);
          if (got) seen.push_back(**got);
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(KtEventsBroadcastAsio, LagAndCloseAreReportedAsValues) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(2);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.send(i));
  std::vector<std::string> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto got = co_await recv(rx);
          if (got) {
            seen.push_back(std::to_string(**got));
            continue;
          }
          seen.push_back(kit::debug(got.error()));
          if (got.error().is<Closed>()) co_return;
        }
      },
      asio::detached);
  // Parked on an empty channel when the last sender goes: woken with Closed.
  asio::post(io, [&tx = tx] { auto gone = std::move(tx); });
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"Lagged(1)", "2", "3", "Closed"}));
}

TEST(KtEventsBroadcastAsio, CancellingAParkedReceiveStopsItAndLosesNothing) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(4);
  asio::cancellation_signal stop;
  Received got;
  asio::co_spawn(io, receive_once(rx, got),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
  io.run();  // returns only once the parked receive let go of the io_context

  ASSERT_TRUE(got.result.has_value());
  ASSERT_FALSE(got.result->has_value());
  EXPECT_TRUE(got.result->error().is<Cancelled>());
  EXPECT_EQ(got.result->error().to_string(), "receive cancelled");

  // The channel is intact: the next value reaches the same receiver.
  ASSERT_TRUE(tx.send(4));
  auto next = rx.try_recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(**next, 4);
}

TEST(KtEventsBroadcastAsio, ValueRacingWithCancellationStaysInTheChannel) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(4);
  asio::cancellation_signal stop;
  Received got;
  asio::co_spawn(io, receive_once(rx, got),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  asio::post(io, [&] {
    ASSERT_TRUE(tx.send(8));  // claims the parked waiter first
    stop.emit(asio::cancellation_type::terminal);
  });
  io.run();

  ASSERT_TRUE(got.result.has_value());
  if (got.result->has_value()) {
    EXPECT_EQ(***got.result, 8);
  } else {
    EXPECT_TRUE(got.result->error().is<Cancelled>());
    auto kept = rx.try_recv();
    ASSERT_TRUE(kept.has_value()) << "a cancelled receive must not consume the value";
    EXPECT_EQ(**kept, 8);
  }
}

TEST(KtEventsBroadcastAsio, TimerWinsOverAnIdleReceiveAndTheReceiverStillWorks) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx, rx] = channel<int>(4);
  std::optional<std::size_t> winner;
  std::optional<int> after;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        timer.expires_after(0ms);
        auto first = co_await (recv(rx) || timer.async_wait(asio::use_awaitable));
        winner = first.index();
        asio::post(io, [&tx = tx] { (void)tx.send(6); });
        auto got = co_await recv(rx);
        if (got) after = **got;
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(winner.has_value());
  EXPECT_EQ(*winner, 1u) << "the timer should have won";
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, 6);
}

TEST(KtEventsBroadcastAsio, WaitReadyTakesNothingWhicheverSideWinsTheRace) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx, rx] = channel<int>(4);
  std::vector<std::size_t> winners;
  std::vector<int> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // A send and the timer's expiry in the same turn: whichever completes the race,
        // the value must still be in the channel afterwards.
        for (int i = 0; i < 3; ++i) {
          asio::steady_timer timer(io);
          timer.expires_after(0ms);
          asio::post(io, [&tx = tx, i] { (void)tx.send(i); });
          auto first = co_await (wait_ready(rx) || timer.async_wait(asio::use_awaitable));
          winners.push_back(first.index());
          while (auto got = rx.try_recv()) seen.push_back(**got);
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(winners.size(), 3u);
  auto rest = rx.try_recv();
  while (rest) {
    seen.push_back(**rest);
    rest = rx.try_recv();
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2})) << "every value is received exactly once";
}

// The program's shape: several worker loops, each on its own thread and io_context,
// each with its own clone of the bus handle; one Shutdown ends them all.
TEST(KtEventsBroadcastAsio, ShutdownReachesEveryLoopOnEveryThread) {
  using events::GlobalChannels;
  using events::GlobalEvent;
  constexpr int kLoops = 4;
  GlobalChannels bus(events::kBusCapacity);

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::promise<std::vector<std::string>>> done(kLoops);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLoops; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>());
    asio::co_spawn(
        *contexts.back(),
        [channels = bus, &result = done[i]]() mutable -> asio::awaitable<void> {
          std::vector<std::string> seen;
          for (;;) {
            auto event = co_await recv(channels.rx);
            if (!event) continue;
            seen.push_back(kit::debug(**event));
            if ((*event)->is<events::Shutdown>()) break;
          }
          result.set_value(std::move(seen));
        },
        asio::detached);
    threads.emplace_back([&io = *contexts.back()] { io.run(); });
  }

  ASSERT_TRUE(bus.send(events::MissingDevice{3}));
  ASSERT_TRUE(bus.send(events::Shutdown{}));
  for (int i = 0; i < kLoops; ++i) {
    SCOPED_TRACE("loop " + std::to_string(i));
    auto result = done[i].get_future();
    ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(result.get(), (std::vector<std::string>{"MissingDevice(3)", "Shutdown"}));
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kt_events::broadcast
