/*
 * Lowers the process's own soft descriptor limit to 64, then checks that raise_descriptor_limit()
 * lifts it to the hard limit and that a second call reports the same number.
 */
#include "common/system/limits.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace common::system {
namespace {

TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit start{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
  // With a hard limit of 64 the lowering below would change nothing, and with a smaller one
  // setrlimit would reject a soft limit of 64.
  if (start.rlim_max == RLIM_INFINITY || start.rlim_max <= 64) GTEST_SKIP() << "no finite hard limit above 64";
  rlimit lowered = start;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(descriptor_limit(), 64u) << "the lowered soft limit";

  auto raised = raise_descriptor_limit();
  ASSERT_TRUE(raised.has_value()) << raised.error().to_string();
  EXPECT_EQ(*raised, start.rlim_max);
  EXPECT_EQ(descriptor_limit(), start.rlim_max) << "the soft limit after raising";
  auto again = raise_descriptor_limit();
  ASSERT_TRUE(again.has_value()) << "raising twice is harmless";
  EXPECT_EQ(*again, start.rlim_max);

  ::setrlimit(RLIMIT_NOFILE, &start);
}

}  // namespace
}  // namespace common::system
