/*
 * Pins down how the broadcast channel behaves: what a send returns, where a new receiver starts,
 * how lag, emptiness and closure are told apart, and when a stored value is let go. Most tests
 * send and then poll with try_recv on one thread, so the outcome is fixed; the last two use
 * further threads and wait with recv_until under a deadline. A receive yields a result holding a
 * shared handle, hence the double dereference. To drop an endpoint, a test moves it into a local
 * of an inner block, whose end destroys it before the next check.
 */
#include "kt_events/broadcast.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kt_events::broadcast {
namespace {

using namespace std::chrono_literals;

// A deadline for waits on other threads; generous because CI machines are slow.
std::chrono::steady_clock::time_point deadline() { return std::chrono::steady_clock::now() + 20s; }

// Receives one value without waiting. On an error it records a failure with the error text and
// returns T{}, so the caller's own comparison still runs, possibly adding a second failure.
template <class T>
T expect_value(Receiver<T>& rx, const std::string& what) {
  auto got = rx.try_recv();
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
  // compile in a function that returns T.
  EXPECT_TRUE(got.has_value()) << what << ": " << (got ? "" : got.error().to_string());
  return got ? **got : T{};
}

TEST(KtEventsBroadcast, SendWithoutReceiverHandsTheValueBack) {
  auto [tx, rx] = channel<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);

  auto sent = tx.send(7);
  ASSERT_FALSE(sent.has_value());
  // The error carries the unsent value, so a caller can still use it after the failure.
  ASSERT_NE(sent.error().value, nullptr);
  EXPECT_EQ(*sent.error().value, 7);
  EXPECT_EQ(sent.error().to_string(), "channel closed");
  // The debug text leaves the value out, so it is the same whatever was sent.
  EXPECT_EQ(kit::debug(sent.error()), "SendError { .. }");
}

TEST(KtEventsBroadcast, SendReturnsTheNumberOfReceivers) {
  auto [tx, rx] = channel<int>(4);
  auto rx2 = tx.subscribe();
  auto sent = tx.send(1);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 2u);
}

TEST(KtEventsBroadcast, NewReceiverSeesOnlyLaterValues) {
  auto [tx, early] = channel<int>(8);
  ASSERT_TRUE(tx.send(1));
  // Subscribing between the two sends is the point: late starts after 1, while early is still owed
  // both.
  auto late = tx.subscribe();
  ASSERT_TRUE(tx.send(2));

  EXPECT_EQ(expect_value(early, "early first"), 1);
  EXPECT_EQ(expect_value(early, "early second"), 2);
  EXPECT_EQ(expect_value(late, "late first"), 2);
  auto empty = late.try_recv();
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().is<Empty>());
  EXPECT_EQ(empty.error().to_string(), "channel empty");
}

TEST(KtEventsBroadcast, LaggedAfterBusCapacityPlusOneThenOldestKept) {
  constexpr std::size_t kCapacity = 4096;
  auto [tx, rx] = channel<std::uint32_t>(kCapacity);
  // 4097 sends into 4096 places: the value 1 is overwritten, and 2 to 4097 remain.
  for (std::uint32_t i = 1; i <= kCapacity + 1; ++i) ASSERT_TRUE(tx.send(i));

  auto lag = rx.try_recv();
  ASSERT_FALSE(lag.has_value());
  const auto* lost = lag.error().get_if<Lagged>();
  ASSERT_NE(lost, nullptr) << lag.error().to_string();
  // The report stands in for the lost values and moves the receiver to the oldest one kept, so the
  // next try_recv gives 2.
  EXPECT_EQ(lost->value, 1u);
  EXPECT_EQ(lag.error().to_string(), "channel lagged by 1");
  EXPECT_EQ(kit::debug(lag.error()), "Lagged(1)");

  // Then every kept value in order, starting with the second one sent.
  for (std::uint32_t i = 2; i <= kCapacity + 1; ++i) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value()) << "value " << i;
    ASSERT_EQ(**got, i);
  }
  EXPECT_TRUE(rx.try_recv().error().is<Empty>());
}

TEST(KtEventsBroadcast, LagCountsWhatWasOverwritten) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int sent;
    std::uint64_t lost;  // 0: no lag
    int first_after;     // the value received first after the lag report (or at once)
  };
  // The loss is sent minus capacity when that is positive, and the next value is one above it: 9
  // sent into 4 loses 5 and continues at 6.
  const Case cases[] = {
      {"exactly full", 4, 4, 0, 1},
      {"one over", 4, 5, 1, 2},
      {"twice around", 4, 9, 5, 6},
      {"capacity one", 1, 3, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<int>(c.capacity);
    for (int i = 1; i <= c.sent; ++i) ASSERT_TRUE(tx.send(i));
    auto first = rx.try_recv();
    if (c.lost != 0) {
      ASSERT_FALSE(first.has_value());
      ASSERT_TRUE(first.error().is<Lagged>());
      EXPECT_EQ(first.error().get_if<Lagged>()->value, c.lost);
      // The lag report used up the first call without giving a value, so a second call is needed.
      first = rx.try_recv();
    }
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(**first, c.first_after);
  }
}

TEST(KtEventsBroadcast, LaggingReceiverDoesNotDisturbOthers) {
  auto [tx, slow] = channel<int>(2);
  auto fast = tx.subscribe();
  // fast reads after each send and is never more than one value behind, so the capacity of 2 does
  // not make it lag.
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(tx.send(i));
    EXPECT_EQ(expect_value(fast, "fast " + std::to_string(i)), i);
  }
  auto lag = slow.try_recv();
  ASSERT_FALSE(lag.has_value());
  // slow has read nothing: of 5 values the newest 2 are kept, so 3 are lost and 4 and 5 follow.
  EXPECT_EQ(lag.error().get_if<Lagged>()->value, 3u);
  EXPECT_EQ(expect_value(slow, "slow after lag"), 4);
  EXPECT_EQ(expect_value(slow, "slow last"), 5);
}

TEST(KtEventsBroadcast, ClosedAfterLastSenderOnceDrained) {
  auto [tx, rx] = channel<int>(4);
  {
    // The copy ends with its block, but tx still lives, so the channel stays open for the second
    // send.
    auto tx2 = tx;
    ASSERT_TRUE(tx2.send(1));
  }
  ASSERT_TRUE(tx.send(2));
  { auto gone = std::move(tx); }

  EXPECT_EQ(expect_value(rx, "first"), 1);
  EXPECT_EQ(expect_value(rx, "second"), 2);
  // Closed comes only after both waiting values have been read; values sent before the last sender
  // went are not lost.
  auto closed = rx.try_recv();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().is<Closed>());
  EXPECT_EQ(closed.error().to_string(), "channel closed");
  // Closed is reported again on a later call, and the blocking form returns it too instead of
  // waiting for a send that cannot come.
  auto blocking = rx.blocking_recv();
  ASSERT_FALSE(blocking.has_value());
  EXPECT_TRUE(blocking.error().is<Closed>());
}

TEST(KtEventsBroadcast, ValueIsReleasedOnceEveryReceiverHasIt) {
  auto [tx, a] = channel<std::string>(8);
  auto b = tx.subscribe();
  auto value = std::make_shared<const std::string>("payload");
  // The test keeps just this weak pointer once the value is moved into send, so watch expires when
  // the channel and the receivers' handles have all let go. The received handles must die in their
  // own blocks for the same reason.
  std::weak_ptr<const std::string> watch = value;
  ASSERT_TRUE(tx.send(std::move(value)));

  { auto got = a.try_recv(); }
  EXPECT_FALSE(watch.expired()) << "b still owed the value";
  { auto got = b.try_recv(); }
  EXPECT_TRUE(watch.expired()) << "kept after every receiver took it";
}

TEST(KtEventsBroadcast, DroppedReceiverGivesUpWhatItWasOwed) {
  // a reads its copy and b is destroyed unread; b's claim must end with it, or the value would
  // stay alive until the channel went.
  auto [tx, a] = channel<std::string>(8);
  auto b = tx.subscribe();
  auto value = std::make_shared<const std::string>("payload");
  std::weak_ptr<const std::string> watch = value;
  ASSERT_TRUE(tx.send(std::move(value)));

  { auto got = a.try_recv(); }
  { auto gone = std::move(b); }
  EXPECT_TRUE(watch.expired());
}

// A receiver that nobody reads pins at most the byte budget: the oldest values go first,
// the newest always stays, and the reader later learns how many it lost.
TEST(KtEventsBroadcast, ByteBudgetBoundsWhatALaggingReceiverPins) {
  // Measured instead of written as a number, so the budgets below stay right if the way a string
  // is weighed changes.
  const std::size_t one = Weight<std::string>::of(std::string(1000, 'x'));
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t max_bytes;
    std::size_t sends;
    std::size_t kept;  // how many of the newest values the idle receiver still gets
  };
  // kept is the smallest of sends, capacity and the whole values that fit the budget, but at least
  // 1. A budget of 3.5 values keeps 3; half a value still keeps the newest one.
  const Case cases[] = {
      {"under both bounds", 8, 10 * one, 5, 5},
      {"the count bounds", 4, 10 * one, 9, 4},
      {"the bytes bound", 64, 3 * one, 9, 3},
      {"budget between two values", 64, 3 * one + one / 2, 9, 3},
      {"a value over the budget alone", 64, one / 2, 9, 1},
  };
  for (const auto& c : cases) {
    auto [tx, idle] = channel<std::string>(c.capacity, c.max_bytes);
    auto busy = tx.subscribe();
    for (std::size_t i = 0; i < c.sends; ++i) {
      std::string value(1000, 'x');
      // Marks the value with its send index and leaves the length alone, so each value weighs the
      // same.
      value[0] = static_cast<char>('a' + i);
      ASSERT_TRUE(tx.send(std::move(value))) << c.name;
      auto got = busy.try_recv();
      ASSERT_TRUE(got.has_value()) << c.name << ": a receiver that keeps up loses nothing";
    }
    // busy has read everything by now, so what is still held is held for idle alone.
    EXPECT_EQ(tx.held_bytes(), c.kept * one) << c.name;
    // The bound is the larger of the budget and one value, because the newest stays even when it
    // exceeds the budget by itself.
    EXPECT_LE(tx.held_bytes(), std::max(c.max_bytes, one)) << c.name;

    if (c.kept < c.sends) {
      auto lag = idle.try_recv();
      ASSERT_FALSE(lag.has_value()) << c.name;
      const auto* lost = lag.error().get_if<Lagged>();
      ASSERT_NE(lost, nullptr) << c.name;
      EXPECT_EQ(lost->value, c.sends - c.kept) << c.name;
    }
    // Send indexes of the survivors: with 9 sends and 3 kept they are 6, 7 and 8, marked 'g', 'h'
    // and 'i'.
    for (std::size_t i = c.sends - c.kept; i < c.sends; ++i) {
      auto got = idle.try_recv();
      ASSERT_TRUE(got.has_value()) << c.name << ": value " << i;
      EXPECT_EQ((**got)[0], static_cast<char>('a' + i)) << c.name << ": value " << i;
    }
    EXPECT_TRUE(idle.try_recv().error().is<Empty>()) << c.name;
    EXPECT_EQ(tx.held_bytes(), 0u) << c.name << ": nothing held once every receiver has read";
  }
}

TEST(KtEventsBroadcast, DroppedReceiverReleasesTheBytesItPinned) {
  auto [tx, idle] = channel<std::string>(16, kUnboundedBytes);
  auto other = tx.subscribe();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.send(std::string(500, 'y')));
  // Two receivers are owed each value, yet its bytes count once: 4 weights, not 8.
  EXPECT_EQ(tx.held_bytes(), 4 * Weight<std::string>::of(std::string(500, 'y')));
  { auto gone = std::move(idle); }
  { auto gone = std::move(other); }
  EXPECT_EQ(tx.held_bytes(), 0u);
}

TEST(KtEventsBroadcast, RecvUntilPastDeadlineReportsEmpty) {
  auto [tx, rx] = channel<int>(4);
  // The deadline has passed by the time it is checked, so an idle channel gives Empty, the same
  // error as try_recv.
  auto got = rx.recv_until(std::chrono::steady_clock::now());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<Empty>());
  // The abandoned wait leaves nothing behind: the next value arrives normally.
  ASSERT_TRUE(tx.send(3));
  EXPECT_EQ(expect_value(rx, "after timeout"), 3);
}

TEST(KtEventsBroadcast, BlockingReceiverIsWokenByASendOnAnotherThread) {
  auto [tx, rx] = channel<int>(4);
  // The thread owns a copy of the sender. Its send may come before or after the receiver starts to
  // wait, and both orders must deliver 42.
  std::thread sender([tx = tx] { ASSERT_TRUE(tx.send(42)); });
  auto got = rx.recv_until(deadline());
  sender.join();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(**got, 42);
}

// Several senders and several receivers on their own threads: every receiver gets every
// value, all receivers in the same order, and each sender's values in its own order.
TEST(KtEventsBroadcast, FanOutAcrossThreadsKeepsOneTotalOrder) {
  constexpr int kSenders = 3;
  constexpr int kPerSender = 500;
  constexpr int kReceivers = 4;
  // The 1500 values sent in total fit within 4096, so no receiver can lag, however slowly its
  // thread runs.
  auto [tx, first] = channel<int>(4096);

  std::vector<Receiver<int>> receivers;
  receivers.push_back(std::move(first));
  // All receivers subscribe before a sender thread starts, so each is owed all 1500 values.
  for (int r = 1; r < kReceivers; ++r) receivers.push_back(tx.subscribe());

  std::vector<std::vector<int>> seen(kReceivers);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&, r] {
      auto& rx = receivers[r];
      // Each thread appends only to its own element of seen, and the outer vector never changes
      // size, so no lock is needed.
      while (seen[r].size() < kSenders * kPerSender) {
        auto got = rx.recv_until(deadline());
        if (!got) return;  // reported below as a short sequence
        seen[r].push_back(**got);
      }
    });
  }
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&tx = tx, s] {
      // The value encodes its sender and position: sender 2 at position 203 sends 1203, and 1203 /
      // 500 gives back 2.
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(tx.send(s * kPerSender + i));
    });
  }
  // The join must come before seen is read below, as the receiver threads write to it.
  for (auto& t : threads) t.join();

  for (int r = 0; r < kReceivers; ++r) {
    SCOPED_TRACE("receiver " + std::to_string(r));
    ASSERT_EQ(seen[r].size(), static_cast<std::size_t>(kSenders * kPerSender));
    EXPECT_EQ(seen[r], seen[0]) << "receivers disagree on the order";
    // Starts below the smallest value, since sender 0 begins with 0. Strictly rising values per
    // sender also rule out duplicates, so a sequence of 1500 holds each value once.
    std::vector<int> last(kSenders, -1);
    for (int v : seen[r]) {
      const int s = v / kPerSender;
      EXPECT_GT(v, last[s]) << "sender " << s << " out of order";
      last[s] = v;
    }
  }
}

}  // namespace
}  // namespace kt_events::broadcast
