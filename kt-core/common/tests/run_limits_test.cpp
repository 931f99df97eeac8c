// The controller's own OOM score: lowered by a root program at start, left by an
// unprivileged one (which may only raise its score) and by a root one that may not lower.
#include "common/system/run_limits.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "common/testing/rerun.hpp"

namespace common::system {
namespace {

std::string own_score() {
  std::ifstream in("/proc/self/oom_score_adj");
  std::string text;
  std::getline(in, text);
  return text;
}

// CAP_SYS_RESOURCE in this process's effective set (a container's root may lack it).
bool may_lower_scores() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("CapEff:")) return (std::stoull(line.substr(7), nullptr, 16) >> 24) & 1;
  return false;
}

class OwnOomScore : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(RunLimits, OwnOomScore, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "unprivileged" : "root");
                         });

TEST_P(OwnOomScore, IsLoweredOnceByARootProgramAndLeftByAnUnprivilegedOne) {
  if (common::testing::played_elsewhere({.unprivileged = GetParam()})) return;
  const std::string before = own_score();
  const auto first = lower_own_oom_score();
  ASSERT_TRUE(first) << first.error().to_string();
  const auto second = lower_own_oom_score();
  ASSERT_TRUE(second) << second.error().to_string();
  if (may_lower_scores()) {
    EXPECT_EQ(*first, kControllerOomScoreAdj);
    EXPECT_EQ(own_score(), "-500");
    EXPECT_FALSE(*second) << "a score as low already is left";
    std::ofstream("/proc/self/oom_score_adj") << before;  // root may raise it back
  } else {
    EXPECT_FALSE(*first);
    EXPECT_FALSE(*second);
    EXPECT_EQ(own_score(), before);
  }
}

}  // namespace
}  // namespace common::system
