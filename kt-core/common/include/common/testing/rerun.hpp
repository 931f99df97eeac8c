// For a test that must also run as an unprivileged program does, or on a kernel without
// Landlock: the running test, again, in a fresh copy of this test program that drops to
// another account, or loses Landlock, before it starts. A fresh program rather than a
// forked one: the test may start threads, and a fork of a program with threads may only
// exec.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/system/confine.hpp"

namespace common::testing {

struct Rerun {
  bool started = false;  // false: this program could not be started as the account
  int status = -1;       // its wait status
  std::string output;    // what it printed, standard error included
};

struct RerunAs {
  std::optional<common::system::RunAs> account{};  // none: this program's own
  // The kernel's Landlock calls answer ENOSYS, as a kernel without Landlock does.
  bool without_landlock = false;
  // openat2 answers EPERM, as in a sandbox whose filter refuses it.
  bool openat2_refused = false;
};

namespace detail {

// A filter that makes the system calls numbered `first` to `last` fail with `err`; kept
// across exec and by every child.
inline bool fail_calls(unsigned first, unsigned last, int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, first, 0, 2),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, last, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The three Landlock system calls (one number on every architecture) answer ENOSYS.
inline bool drop_landlock() {
  constexpr unsigned kFirst = 444;  // landlock_create_ruleset
  constexpr unsigned kLast = 446;   // landlock_restrict_self
  return fail_calls(kFirst, kLast, ENOSYS);
}

// openat2 (one number on every architecture) answers EPERM.
inline bool refuse_openat2() {
  constexpr unsigned kOpenat2 = 437;
  return fail_calls(kOpenat2, kOpenat2, EPERM);
}

}  // namespace detail

// Runs the current test alone in this test program, as `as` says, and waits for it. The
// program is opened here and started through its descriptor, so the folders above it
// need not be open to another account (the file itself must be executable by it).
inline Rerun rerun_current_test(const RerunAs& as) {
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
    if (as.account && (::setgroups(0, nullptr) != 0 || ::setgid(as.account->gid) != 0 || ::setuid(as.account->uid) != 0))
      ::_exit(kCannotStart);
    if (as.without_landlock && !detail::drop_landlock()) ::_exit(kCannotStart);
    if (as.openat2_refused && !detail::refuse_openat2()) ::_exit(kCannotStart);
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

// What the rerun's skip said: the lines after its "Skipped" up to gtest's next line.
inline std::string skip_reason(const Rerun& rerun) {
  const auto at = rerun.output.find("Skipped\n");
  if (at == std::string::npos) return {};
  const auto from = at + 8;
  return rerun.output.substr(from, rerun.output.find("\n[", from) - from);
}

// Who plays a test: a program running as root or an unprivileged one, and the
// confinement the host's policy is to choose (none: whatever this kernel offers).
struct Player {
  bool unprivileged = false;
  std::optional<common::system::ConfinementMechanism> mechanism{};
};

// Every player: a program running as root and an unprivileged one, each under Landlock
// and under the namespace fallback; and a test name for each ("rootLandlock").
inline auto every_player() {
  using common::system::ConfinementMechanism;
  return ::testing::Values(Player{false, ConfinementMechanism::Landlock}, Player{false, ConfinementMechanism::Namespaces},
                           Player{true, ConfinementMechanism::Landlock}, Player{true, ConfinementMechanism::Namespaces});
}
inline std::string player_name(const ::testing::TestParamInfo<Player>& info) {
  return std::string(info.param.unprivileged ? "unprivileged" : "root") +
         std::string(info.param.mechanism ? common::system::to_text(*info.param.mechanism) : "any");
}

// Whether the body of a test `player` plays is not to run in this process. As root, an
// unprivileged player, and on a kernel with Landlock the namespace fallback, run the test
// again in a fresh copy of this test program made so (see above), and its verdict is
// recorded here. A player this process cannot be made into is skipped.
inline bool played_elsewhere(const Player& player) {
  using common::system::ConfinementMechanism;
  const auto skip = [](const std::string& why) { GTEST_SKIP() << why; };
  const bool root = ::geteuid() == 0;
  const bool landlock = common::system::confinement_offered(ConfinementMechanism::Landlock);
  if (!player.unprivileged && !root) {
    skip("plays a program running as root");
    return true;
  }
  if (player.mechanism == ConfinementMechanism::Landlock && !landlock) {
    skip("this kernel offers no Landlock");
    return true;
  }
  RerunAs as;
  as.without_landlock = player.mechanism == ConfinementMechanism::Namespaces && landlock;
  if (player.unprivileged && root) {
    auto nobody = common::system::lookup_account("nobody");
    if (!nobody) {
      ADD_FAILURE() << "no account \"nobody\" to play the unprivileged program";
      return true;
    }
    as.account = *nobody;
  }
  if (!as.account && !as.without_landlock) {
    if (!player.mechanism) return false;
    const auto policy = common::system::recipe_confinement_policy();
    if (!policy || policy->mechanism != *player.mechanism) {
      skip("the host's policy here is not " + std::string(common::system::to_text(*player.mechanism)));
      return true;
    }
    return false;
  }
  const auto rerun = rerun_current_test(as);
  if (!rerun.started)
    skip("this test program cannot be started as asked: " + rerun.output);
  else if (rerun_skipped(rerun))
    skip("rerun: " + skip_reason(rerun));
  else
    EXPECT_TRUE(rerun_passed(rerun)) << "rerun:\n" << rerun.output;
  return true;
}

}  // namespace common::testing
