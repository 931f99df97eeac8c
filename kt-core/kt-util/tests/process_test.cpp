#include "kt_util/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "kit/testing/eventually.hpp"
#include "common/testing/process.hpp"

extern char** environ;

namespace kt_util::process {
namespace {

using namespace std::chrono_literals;

using kit::testing::eventually;
using common::testing::process_state;

class KtUtilChildProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char program[] = "/bin/sleep";
    char seconds[] = "120";
    char* argv[] = {program, seconds, nullptr};
    ASSERT_EQ(posix_spawn(&pid_, program, nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(eventually([&] { return process_state(pid_).has_value(); }));
  }
  void TearDown() override {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool in_state(char wanted) { return eventually([&] { return process_state(pid_) == wanted; }); }

  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST_F(KtUtilChildProcess, PauseResumeAndKill) {
  ASSERT_TRUE(pause_process_by_pid(pid_));
  EXPECT_TRUE(in_state('T'));
  // Pausing a stopped process succeeds and changes nothing.
  EXPECT_TRUE(pause_process_by_pid(pid_));
  EXPECT_TRUE(in_state('T'));

  ASSERT_TRUE(resume_process_by_pid(pid_));
  EXPECT_TRUE(in_state('S'));
  // Resuming a running process succeeds and changes nothing.
  EXPECT_TRUE(resume_process_by_pid(pid_));
  EXPECT_TRUE(in_state('S'));

  ASSERT_TRUE(kill_process_by_pid(pid_));
  int status = 0;
  EXPECT_TRUE(eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }));
  reaped_ = true;
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(KtUtilChildProcess, KillWorksOnAStoppedProcess) {
  ASSERT_TRUE(pause_process_by_pid(pid_));
  ASSERT_TRUE(in_state('T'));
  ASSERT_TRUE(kill_process_by_pid(pid_));
  int status = 0;
  EXPECT_TRUE(eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }));
  reaped_ = true;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(KtUtilProcess, UnknownProcessGivesFalse) {
  // Process ids stay below pid_max, so pid_max itself names no process.
  std::ifstream file("/proc/sys/kernel/pid_max");
  std::int64_t pid_max = 0;
  ASSERT_TRUE(file >> pid_max);
  EXPECT_FALSE(pause_process_by_pid(pid_max));
  EXPECT_FALSE(resume_process_by_pid(pid_max));
  EXPECT_FALSE(kill_process_by_pid(pid_max));
}

TEST(KtUtilProcess, IdsThatKillWouldReadAsGroupsAreRefused) {
  // Only the harmless continue signal is used here: were the refusal broken, these would
  // reach every process the test may signal.
  const std::int64_t refused[] = {0, -1, -2, INT64_MIN, 4294967295LL /* -1 as 32 bits */, 1LL << 32};
  for (const std::int64_t pid : refused) EXPECT_FALSE(resume_process_by_pid(pid)) << pid;
}

}  // namespace
}  // namespace kt_util::process
