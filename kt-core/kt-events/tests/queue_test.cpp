/*
 * Checks a bounded channel from both sides: the try_ calls that answer at once and the coroutine
 * send and recv that wait. Coroutines run on a local io_context, where poll() advances them until
 * they park so a test can inspect the halfway state, and run() takes them to the end. A parked
 * coroutine counts as outstanding work, so poll() does not leave the context stopped and run() may
 * follow without restart().
 */
#include "kt_events/queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace kt_events::queue {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(KtEventsQueue, TrySendStopsAtCapacityAndKeepsOrder) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().reason.is<Full>());
  EXPECT_EQ(full.error().value, 3) << "the item is handed back";
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(*rx.try_recv(), 2);
  // tx is still alive, so the drained queue reports Empty rather than Closed.
  EXPECT_TRUE(rx.try_recv().error().is<Empty>());
}

TEST(KtEventsQueue, SendWaitsForRoomAndSendersKeepTheirOrder) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(1);
  std::vector<int> done;
  // The coroutine reaches its captures through this closure, so the closure has to outlive
  // io.run(); v is a parameter and is copied into each coroutine's frame.
  auto sender = [&](int v) -> asio::awaitable<void> {
    auto r = co_await tx.send(v);
    EXPECT_TRUE(r) << v;
    done.push_back(v);
  };
  for (int v : {1, 2, 3}) asio::co_spawn(io, sender(v), asio::detached);
  // The three start in spawn order: 1 takes the only slot, 2 and 3 park. Each recv() below then
  // frees a slot for the sender that has waited longest.
  io.poll();
  EXPECT_EQ(done, std::vector<int>({1})) << "only one fits; the others wait without blocking";
  std::vector<int> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) got.push_back(*co_await rx.recv());
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, std::vector<int>({1, 2, 3}));
  EXPECT_EQ(done, std::vector<int>({1, 2, 3}));
}

TEST(KtEventsQueue, ClosingFailsPendingAndLaterSendsButKeepsQueuedItems) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // The outer optional stays empty while the send is parked; the inner expected then holds its
  // outcome.
  std::optional<std::expected<void, SendError>> pending;
  asio::co_spawn(io, [&, &tx = tx]() -> asio::awaitable<void> { pending = co_await tx.send(2); }, asio::detached);
  io.poll();
  EXPECT_FALSE(pending) << "parked while full";
  rx.close();
  io.run();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(!*pending && pending->error().is<Closed>()) << "pending send fails";
  EXPECT_TRUE(tx.try_send(3).error().reason.is<Closed>()) << "later send fails";
  EXPECT_EQ(*rx.try_recv(), 1) << "queued item still there";
}

TEST(KtEventsQueue, DroppedReceiverFailsSends) {
  auto [tx, rx] = channel<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(tx.try_send(1).error().reason.is<Closed>());
}

TEST(KtEventsQueue, TheLastSenderGoingAfterTheReceiverFreesTheQueueSafely) {
  std::optional<Sender<int>> last;
  {
    auto [tx, rx] = channel<int>(4);
    // Moved rather than copied, so this is the only live sender once the scope ends and the
    // receiver is destroyed.
    last.emplace(std::move(tx));
  }
  last.reset();  // the queue goes with this handle; the sanitizer build checks the lock
  SUCCEED();
}

TEST(KtEventsQueue, ReceiveReportsClosedWhenEverySenderIsGone) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(4);
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(7));
  std::vector<std::expected<int, RecvError>> got;
  asio::co_spawn(io, [&, &rx = rx]() -> asio::awaitable<void> {
    got.push_back(co_await rx.recv());
    got.push_back(co_await rx.recv());
  }, asio::detached);
  io.poll();
  { auto a = std::move(tx); }
  io.poll();
  EXPECT_EQ(got.size(), 1u) << "one sender is left";
  { auto b = std::move(tx2); }
  io.run();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(*got[0], 7);
  EXPECT_TRUE(!got[1] && got[1].error().is<Closed>());
}

TEST(KtEventsQueue, CancelledReceiveTakesNothing) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(4);
  std::optional<std::variant<std::expected<int, RecvError>, std::monostate>> raced;
  asio::co_spawn(io, [&, &rx = rx]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    // Whichever side finishes first cancels the other, and the result's index names the winner: 0
    // for recv(), 1 for the timer. The await resumes only after the cancelled side has completed
    // as well.
    auto r = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
    if (r.index() == 1) raced.emplace(std::monostate{});
    else raced.emplace(std::get<0>(r));
  }, asio::detached);
  io.run();
  ASSERT_TRUE(raced);
  EXPECT_EQ(raced->index(), 1u) << "the timer won";
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(*rx.try_recv(), 5) << "the cancelled receive left the queue alone";
}

TEST(KtEventsQueue, SendFromAnotherThreadWakesTheReceiver) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(4);
  std::optional<int> got;
  asio::co_spawn(io, [&, &rx = rx]() -> asio::awaitable<void> { got = *co_await rx.recv(); }, asio::detached);
  // Parks the receiver before the thread starts, so the send has to wake it across threads and
  // run() has to wait for that.
  io.poll();
  std::thread other([&, tx = tx] { ASSERT_TRUE(tx.try_send(11)); });
  io.run();
  other.join();
  EXPECT_EQ(got, 11);
}

}  // namespace
}  // namespace kt_events::queue
