// For a test that must also run as an unprivileged program does: the running test, again,
// in a fresh copy of this test program that drops to another account before it starts.
// A fresh program rather than a forked one: the test may start threads, and a fork of a
// program with threads may only exec.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/system/confine.hpp"

namespace common::testing {

struct Rerun {
  bool started = false;  // false: this program could not be started as the account
  int status = -1;       // its wait status
  std::string output;    // what it printed, standard error included
};

// Runs the current test alone in this test program as `account` and waits for it. The
// program is opened here and started through its descriptor, so the folders above it
// need not be open to the account (the file itself must be executable by it).
inline Rerun rerun_current_test_as(const common::system::RunAs& account) {
  constexpr int kCannotStart = 91;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::string program = "test";
  std::vector<char*> argv{program.data(), const_cast<char*>(filter.c_str()), nullptr};
  Rerun rerun;
  const int exe = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (exe < 0) return rerun;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ::close(exe);
    return rerun;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) ::_exit(kCannotStart);
    ::syscall(SYS_execveat, exe, "", argv.data(), environ, AT_EMPTY_PATH);
    ::_exit(kCannotStart);
  }
  ::close(fds[1]);
  ::close(exe);
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) rerun.output.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (child < 0) return rerun;
  while (::waitpid(child, &rerun.status, 0) < 0 && errno == EINTR) {
  }
  rerun.started = !(WIFEXITED(rerun.status) && WEXITSTATUS(rerun.status) == kCannotStart);
  return rerun;
}

// Whether the rerun skipped its test, or ran it (the one test, not none) and passed.
inline bool rerun_skipped(const Rerun& rerun) {
  return rerun.output.find("[  SKIPPED ] 1 test") != std::string::npos;
}
inline bool rerun_passed(const Rerun& rerun) {
  return WIFEXITED(rerun.status) && WEXITSTATUS(rerun.status) == 0 &&
         rerun.output.find("[  PASSED  ] 1 test.") != std::string::npos;
}

// For a test played both by a program running as root and by an unprivileged one (its
// parameter says which): true when the body is not to run in this process. As root, the
// unprivileged case runs again in this test program as "nobody" and its verdict is
// recorded here; under any other account, the root case is skipped.
inline bool played_by_another_account(bool unprivileged_program) {
  const auto skip = [](const std::string& why) { GTEST_SKIP() << why; };
  if (!unprivileged_program) {
    if (::geteuid() == 0) return false;
    skip("plays a program running as root");
    return true;
  }
  if (::geteuid() != 0) return false;
  auto nobody = common::system::lookup_account("nobody");
  if (!nobody) {
    ADD_FAILURE() << "no account \"nobody\" to play the unprivileged program";
    return true;
  }
  const auto rerun = rerun_current_test_as(*nobody);
  if (!rerun.started)
    skip("this test program cannot be started as nobody: " + rerun.output);
  else if (rerun_skipped(rerun))
    skip("as nobody: " + rerun.output.substr(rerun.output.find("Skipped")));
  else
    EXPECT_TRUE(rerun_passed(rerun)) << "as nobody:\n" << rerun.output;
  return true;
}

}  // namespace common::testing
