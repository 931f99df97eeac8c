#include "common/system/connections.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace common::system {
namespace {

TEST(ConnectionCap, AQuarterOfTheDescriptorsAtMost) {
  struct Case {
    std::size_t configured;
    std::uint64_t fd_limit;
    std::size_t want;
  };
  const Case cases[] = {{256, 1024, 256}, {1024, 1024, 256}, {256, 65536, 256}, {256, 3, 1}, {10, UINT64_MAX, 10}};
  for (const auto& c : cases)
    EXPECT_EQ(connection_cap(c.configured, c.fd_limit), c.want) << c.configured << " of " << c.fd_limit;
}

const auto kPeer = share::Holder::address("10.0.0.1");

// Three places, all of one peer's share: a fourth connection takes the place of the idle
// one that has waited longest, and is refused while every place is busy.
TEST(ConnectionCap, TheOldestIdleMakesRoomAndBusyOnesStay) {
  ConnectionCap cap(3, 3);
  std::vector<std::string> closed;
  std::vector<std::optional<ConnectionCap::Slot>> slots;
  for (int i = 0; i < 3; ++i) slots.push_back(cap.take(kPeer));
  ASSERT_TRUE(slots[0] && slots[1] && slots[2]);
  EXPECT_EQ(cap.open(), 3u);
  EXPECT_FALSE(cap.take(kPeer)) << "full and nobody idle: the newest is refused";

  slots[1]->idle([&] { closed.push_back("second"); });
  slots[0]->idle([&] { closed.push_back("first"); });
  slots[2]->idle([&] { closed.push_back("third"); });
  EXPECT_TRUE(slots[2]->busy()) << "the third sent its request in time";
  auto fourth = cap.take(kPeer);
  ASSERT_TRUE(fourth) << "an idle connection makes room";
  EXPECT_EQ(closed, std::vector<std::string>{"second"}) << "the one idle longest goes";
  EXPECT_FALSE(slots[1]->busy()) << "a connection let go learns it when its request comes";
  EXPECT_EQ(cap.open(), 3u) << "its place passed to the newcomer";
  slots[1].reset();
  EXPECT_EQ(cap.open(), 3u) << "a connection let go gives back nothing when it ends";

  auto fifth = cap.take(kPeer);
  ASSERT_TRUE(fifth) << "the first is still idle";
  EXPECT_EQ(closed, (std::vector<std::string>{"second", "first"}));
  EXPECT_FALSE(cap.take(kPeer)) << "nobody idle any more";

  slots[2].reset();
  EXPECT_EQ(cap.open(), 2u) << "an ended connection gives its place back";
  EXPECT_TRUE(cap.take(kPeer));
  EXPECT_EQ(cap.open(), 2u) << "a slot gives its place back when destroyed";
}

// Eight places, two for each holder: a holder's connections stay within its share
// whatever they do (its own one idle longest makes room for its newcomer), a full server
// lets go an idle connection of the holder that holds the most, and a connection moves to
// its account within the account's share.
TEST(ConnectionCap, EachHolderWithinItsShareAndTheMostGivesWay) {
  ConnectionCap cap(8);
  ASSERT_EQ(cap.share(), 2u);
  const auto a = share::Holder::address("10.0.0.1");
  const auto b = share::Holder::address("10.0.0.2");
  const auto guest = share::Holder::account(2);
  std::vector<std::string> closed;
  std::vector<ConnectionCap::Slot> slots;
  const auto open = [&](const share::Holder& h, const char* name, bool idle) {
    auto slot = cap.take(h);
    if (slot && idle) slot->idle([&closed, name] { closed.push_back(name); });
    if (slot) slots.push_back(std::move(*slot));
    return slot.has_value();
  };
  EXPECT_TRUE(open(a, "a1", false));
  EXPECT_TRUE(open(a, "a2", false));
  EXPECT_FALSE(open(a, "a3", false)) << "a's share is busy";
  EXPECT_EQ(cap.held_by(a), 2u);
  slots[0].idle([&closed] { closed.push_back("a1"); });
  EXPECT_TRUE(open(a, "a3", true)) << "a's own idle connection makes room in its share";
  EXPECT_EQ(closed, std::vector<std::string>{"a1"});
  EXPECT_EQ(cap.held_by(a), 2u);

  // The account holds its share through connections of two addresses.
  EXPECT_TRUE(open(b, "g1", true));
  EXPECT_TRUE(slots.back().move_to(guest));
  EXPECT_TRUE(open(b, "g2", true));
  EXPECT_TRUE(slots.back().move_to(guest));
  EXPECT_EQ(cap.held_by(guest), 2u);
  EXPECT_EQ(cap.held_by(b), 0u);
  EXPECT_TRUE(open(b, "g3", false));
  EXPECT_TRUE(slots.back().move_to(guest)) << "the account's connection idle longest makes room";
  EXPECT_EQ(closed, (std::vector<std::string>{"a1", "g1"}));
  EXPECT_EQ(cap.held_by(guest), 2u);
  EXPECT_TRUE(open(b, "g4", false));
  slots[4].busy();  // g2: every connection of the account is busy now
  EXPECT_FALSE(slots.back().move_to(guest)) << "nothing of the account's can go";
  EXPECT_EQ(slots.back().holder(), b) << "the place stays with its address";

  // Fill the cap with small holders; then a newcomer of a holder holding less lets go of
  // the idle connection of the holder with the most.
  for (const char* peer : {"10.0.0.3", "10.0.0.4", "10.0.0.5"})
    EXPECT_TRUE(open(share::Holder::address(peer), peer, false)) << peer;
  EXPECT_EQ(cap.open(), 8u);
  EXPECT_TRUE(open(share::Holder::address("10.0.0.6"), "new", false)) << "a, with two, gives way";
  EXPECT_EQ(closed.back(), "a3");
  EXPECT_FALSE(open(share::Holder::address("10.0.0.7"), "refused", false))
      << "no connection is idle any more";
  EXPECT_EQ(cap.open(), 8u);
}

}  // namespace
}  // namespace common::system
