#include "common/share.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace common::share {
namespace {

const Holder kA = Holder::named("a");
const Holder kB = Holder::named("b");
const Holder kC = Holder::named("c");

TEST(SharePool, HoldersAreAccountsOrAddresses) {
  EXPECT_EQ(Holder::account(5), Holder::account(5));
  EXPECT_NE(Holder::account(5), Holder::account(6));
  EXPECT_NE(Holder::account(1), Holder::address("1")) << "an account is never an address";
  EXPECT_EQ(quarter(1024), 256u);
  EXPECT_EQ(quarter(3), 1u) << "a share is at least one unit";
}

// Without eviction a take that does not fit in the holder's share or in the whole is
// refused and changes nothing; what a lease gives back is free again.
TEST(SharePool, ATakeFitsInTheSharesAndTheWholeOrIsRefused) {
  Pool pool({.capacity = 10, .share = 4});
  auto a = pool.take(kA, {.units = 4});
  ASSERT_TRUE(a);
  EXPECT_FALSE(pool.take(kA, {.units = 1})) << "over a's share";
  auto b = pool.take(kB, {.units = 4});
  ASSERT_TRUE(b);
  EXPECT_FALSE(pool.take(kC, {.units = 3})) << "over the whole";
  EXPECT_FALSE(pool.take(kC, {.units = 1, .leave = 2})) << "the last units stay for others";
  auto c = pool.take(kC, {.units = 2});
  ASSERT_TRUE(c);
  EXPECT_EQ(pool.used(), 10u);
  EXPECT_EQ(pool.held_by(kA), 4u);
  EXPECT_EQ(pool.holders(), 3u);

  auto forced = pool.take(kC, {.units = 5, .anyway = true});
  ASSERT_TRUE(forced) << "anyway is never refused";
  EXPECT_EQ(pool.used(), 15u);
  forced.reset();
  a.reset();
  EXPECT_EQ(pool.used(), 6u);
  EXPECT_EQ(pool.held_by(kA), 0u);
  EXPECT_EQ(pool.holders(), 2u) << "a holder holding nothing is forgotten";
  EXPECT_TRUE(pool.take(kA, {.units = 4}));
}

// The pool is full: a newcomer of a small holder lets go the stalled lease of the holder
// that holds the most, the one stalled longest first; steady leases are never let go; a
// newcomer whose own holder holds the most lets go of its own instead.
TEST(SharePool, WhenFullTheHolderWithTheMostGivesWay) {
  Pool pool({.capacity = 6, .share = 4});
  std::vector<std::string> closed;
  std::vector<Pool::Lease> a;
  for (int i = 0; i < 4; ++i) a.push_back(*pool.take(kA));
  auto b1 = *pool.take(kB);
  auto b2 = *pool.take(kB);
  a[2].evictable([&] { closed.push_back("a2"); });
  a[1].evictable([&] { closed.push_back("a1"); });
  a[3].evictable([&] { closed.push_back("a3"); });
  b1.evictable([&] { closed.push_back("b1"); });
  EXPECT_TRUE(a[3].steady()) << "a3 made progress";

  auto c = pool.take(kC, {.evict = true});
  ASSERT_TRUE(c) << "a holds the most";
  EXPECT_EQ(closed, std::vector<std::string>{"a2"}) << "its lease stalled longest goes";
  EXPECT_FALSE(a[2].held());
  EXPECT_FALSE(a[2].steady()) << "a lease let go learns it";
  EXPECT_EQ(pool.held_by(kA), 3u);
  EXPECT_EQ(pool.used(), 6u) << "its place passed to the newcomer";

  auto c2 = pool.take(kC, {.evict = true});
  ASSERT_TRUE(c2);
  EXPECT_EQ(closed, (std::vector<std::string>{"a2", "a1"}));
  EXPECT_FALSE(pool.take(kC, {.evict = true})) << "a is left with steady leases only; b holds no more than c";

  a[0].evictable([&] { closed.push_back("a0"); });
  auto a4 = pool.take(kA, {.evict = true});
  ASSERT_TRUE(a4) << "a holds as much as any other: its own stalled lease makes room";
  EXPECT_EQ(closed.back(), "a0");
  EXPECT_EQ(pool.held_by(kA), 2u);

  a[2] = Pool::Lease();
  EXPECT_EQ(pool.used(), 6u) << "a lease let go gives back nothing when it ends";
}

TEST(SharePool, OverItsShareAHolderLetsGoOfItsOwn) {
  Pool pool({.capacity = 100, .share = 2});
  std::vector<std::string> closed;
  auto first = *pool.take(kA);
  auto second = *pool.take(kA);
  EXPECT_FALSE(pool.take(kA, {.evict = true})) << "nothing of a's is stalled";
  second.evictable([&] { closed.push_back("second"); });
  first.evictable([&] { closed.push_back("first"); });
  auto third = pool.take(kA, {.evict = true});
  ASSERT_TRUE(third);
  EXPECT_EQ(closed, std::vector<std::string>{"second"});
  EXPECT_EQ(pool.held_by(kA), 2u);
}

// A lease passes to the account once it is known: within that account's share, letting
// go of the account's own stalled lease when asked; in the line of its new holder.
TEST(SharePool, ALeaseMovesToItsAccountWithinTheAccountsShare) {
  Pool pool({.capacity = 10, .share = 2});
  const auto address = Holder::address("127.0.0.1");
  const auto account = Holder::account(3);
  std::vector<std::string> closed;
  auto kept = *pool.take(account);
  kept.evictable([&] { closed.push_back("kept"); });
  auto other = *pool.take(account);
  auto coming = *pool.take(address);
  coming.evictable([&] { closed.push_back("coming"); });

  EXPECT_FALSE(coming.move_to(account)) << "the account holds its share";
  EXPECT_EQ(coming.holder(), address) << "a refused move changes nothing";
  ASSERT_TRUE(coming.move_to(account, {.evict = true}));
  EXPECT_EQ(closed, std::vector<std::string>{"kept"});
  EXPECT_EQ(pool.held_by(address), 0u);
  EXPECT_EQ(pool.held_by(account), 2u);
  EXPECT_EQ(pool.used(), 2u);

  auto third = pool.take(account, {.evict = true});
  ASSERT_TRUE(third) << "the moved lease is stalled in its new holder's line";
  EXPECT_EQ(closed, (std::vector<std::string>{"kept", "coming"}));
}

TEST(SharePool, ALeaseGrowsWithinItsShareAndNeverEvictsItself) {
  Pool pool({.capacity = 10, .share = 6});
  std::vector<std::string> closed;
  auto lease = *pool.take(kA, {.units = 4});
  lease.evictable([&] { closed.push_back("self"); });
  EXPECT_FALSE(lease.grow(3, {.evict = true})) << "only itself could make room";
  EXPECT_TRUE(closed.empty());
  EXPECT_TRUE(lease.grow(2));
  EXPECT_EQ(lease.units(), 6u);
  lease.shrink(5);
  EXPECT_EQ(lease.units(), 1u);
  EXPECT_EQ(pool.used(), 1u);
  lease.shrink(5);
  EXPECT_EQ(pool.used(), 0u) << "a lease gives back at most what it holds";

  // A part that starts empty (a send queue's) grows and shrinks; its holder is forgotten
  // whenever it holds nothing.
  auto part = *pool.take(kB, {.units = 0, .anyway = true});
  EXPECT_EQ(pool.holders(), 1u) << "only a, whose lease is in its line";
  EXPECT_TRUE(part.grow(6));
  EXPECT_FALSE(part.grow(1)) << "b's share";
  EXPECT_TRUE(part.grow(1, {.anyway = true}));
  part.shrink(7);
  part.shrink(0);
  EXPECT_EQ(pool.holders(), 1u) << "b holds nothing";
  EXPECT_TRUE(part.grow(1));
  EXPECT_EQ(pool.held_by(kB), 1u);
}

// A lease let go is told why: its holder went over its share, or the pool was full.
TEST(SharePool, ALeaseLetGoIsToldWhy) {
  Pool pool({.capacity = 3, .share = 2});
  std::vector<std::pair<std::string, Why>> told;
  auto evictable = [&](const Holder& holder, const char* name) {
    auto lease = pool.take(holder, {.evict = true});
    EXPECT_TRUE(lease) << name;
    if (lease) lease->evictable([&told, name](Why why) { told.emplace_back(name, why); });
    return lease;
  };
  auto a1 = evictable(kA, "a1");
  auto a2 = evictable(kA, "a2");
  auto a3 = evictable(kA, "a3");  // over a's share: a1 goes
  auto c1 = evictable(kC, "c1");  // the pool is full now
  auto b1 = evictable(kB, "b1");  // the holder with the most (a) gives way: a2
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0], std::make_pair(std::string("a1"), Why::OverShare));
  EXPECT_EQ(told[1], std::make_pair(std::string("a2"), Why::Full));
}

// A take that waits is woken once by the next give-back (a release or a shrink), not by
// takes, moves or evictions that free nothing for it; a dropped wait is not called.
TEST(SharePool, AWaitIsWokenOnceByTheNextGiveBack) {
  Pool pool({.capacity = 4, .share = 4});
  auto a = pool.take(kA, {.units = 3});
  auto b = pool.take(kB, {.units = 1});
  ASSERT_TRUE(a && b);
  int woken = 0, dropped_woken = 0;
  auto wait = pool.when_given_back([&] { ++woken; });
  auto dropped = pool.when_given_back([&] { ++dropped_woken; });
  dropped.reset();
  EXPECT_FALSE(pool.take(kC, {.units = 2}));
  EXPECT_TRUE(b->move_to(kC));
  EXPECT_EQ(woken, 0) << "nothing was given back";
  a->shrink(1);
  EXPECT_EQ(woken, 1);
  a->shrink(1);
  b->release();
  EXPECT_EQ(woken, 1) << "once only";
  EXPECT_EQ(dropped_woken, 0);
  auto again = pool.when_given_back([&] { ++woken; });
  a->release();
  EXPECT_EQ(woken, 2) << "a release wakes";
}

TEST(SharePool, ALeaseMayOutliveItsPool) {
  std::optional<Pool::Lease> lease;
  {
    Pool pool({.capacity = 2, .share = 2});
    lease = pool.take(kA);
    lease->evictable([] {});
  }
  EXPECT_TRUE(lease->held());
  lease.reset();
}

// Many threads take, evict and give back: the counts come back to nothing.
TEST(SharePool, ManyThreadsKeepTheCountsRight) {
  Pool pool({.capacity = 64, .share = 16});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&pool, t] {
      const auto holder = Holder::named(std::to_string(t % 5));
      std::vector<Pool::Lease> held;
      for (int i = 0; i < 2000; ++i) {
        if (auto lease = pool.take(holder, {.units = 1u + i % 3, .evict = i % 2 == 0})) {
          lease->evictable([] {});
          held.push_back(std::move(*lease));
        }
        if (held.size() > 8) held.erase(held.begin());
        if (!held.empty() && i % 7 == 0) (void)held.back().move_to(Holder::named("moved"), {.evict = true});
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(pool.used(), 0u);
  EXPECT_EQ(pool.holders(), 0u);
}

}  // namespace
}  // namespace common::share
