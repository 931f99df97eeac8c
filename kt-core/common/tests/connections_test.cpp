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

// Three places: a fourth connection takes the place of the idle one that has waited
// longest, and is refused while every place is busy.
TEST(ConnectionCap, TheOldestIdleMakesRoomAndBusyOnesStay) {
  ConnectionCap cap(3);
  std::vector<std::string> closed;
  std::vector<std::optional<ConnectionCap::Slot>> slots;
  for (int i = 0; i < 3; ++i) slots.push_back(cap.take());
  ASSERT_TRUE(slots[0] && slots[1] && slots[2]);
  EXPECT_EQ(cap.open(), 3u);
  EXPECT_FALSE(cap.take()) << "full and nobody idle: the newest is refused";

  slots[1]->idle([&] { closed.push_back("second"); });
  slots[0]->idle([&] { closed.push_back("first"); });
  slots[2]->idle([&] { closed.push_back("third"); });
  EXPECT_TRUE(slots[2]->busy()) << "the third sent its request in time";
  auto fourth = cap.take();
  ASSERT_TRUE(fourth) << "an idle connection makes room";
  EXPECT_EQ(closed, std::vector<std::string>{"second"}) << "the one idle longest goes";
  EXPECT_FALSE(slots[1]->busy()) << "a connection let go learns it when its request comes";
  EXPECT_EQ(cap.open(), 3u) << "its place passed to the newcomer";
  slots[1].reset();
  EXPECT_EQ(cap.open(), 3u) << "a connection let go gives back nothing when it ends";

  auto fifth = cap.take();
  ASSERT_TRUE(fifth) << "the first is still idle";
  EXPECT_EQ(closed, (std::vector<std::string>{"second", "first"}));
  EXPECT_FALSE(cap.take()) << "nobody idle any more";

  slots[2].reset();
  EXPECT_EQ(cap.open(), 2u) << "an ended connection gives its place back";
  EXPECT_TRUE(cap.take());
  EXPECT_EQ(cap.open(), 2u) << "a slot gives its place back when destroyed";
}

}  // namespace
}  // namespace common::system
