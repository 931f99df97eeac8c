/*
 * Checks how a child's environment is put together and how spawn_process starts it. Failures to
 * start must come back as error codes, while a started child must have only the descriptors and
 * the signal mask meant for it. The last test lets a Python child report on itself through an
 * output file.
 */
#include "kt_util/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "child_support.hpp"
#include "common/fs/fd.hpp"

namespace kt_util::spawn {
namespace {

using test_support::wait_exit;

TEST(KtUtilSpawn, EnvironmentIsTheInheritedOneWithTheGivenVariablesLast) {
  char a[] = "A=1";
  char stale[] = "KT_USER_ID=old";
  // The name ends at the first equals sign; the rest, "x=y", is the value.
  char b[] = "B=x=y";
  char* inherited[] = {a, stale, b, nullptr};
  EXPECT_EQ(child_environment(inherited, {{"KT_USER_ID", "7"}, {"PYTHONUNBUFFERED", "TRUE"}}),
            (std::vector<std::string>{"A=1", "B=x=y", "KT_USER_ID=7", "PYTHONUNBUFFERED=TRUE"}));
  // A null inherited list counts as empty, and an empty value still gives an entry.
  EXPECT_EQ(child_environment(nullptr, {{"X", ""}}), (std::vector<std::string>{"X="}));
}

TEST(KtUtilSpawn, StartFailuresAreReported) {
  struct Case {
    const char* name;
    SpawnRequest request;
    std::errc want;
  };
  const Case cases[] = {
      {"no program", {{}, {}, {}}, std::errc::invalid_argument},
      {"missing program", {{"/nonexistent/python3", "-c", "pass"}, {}, {}}, std::errc::no_such_file_or_directory},
      {"missing bare name", {{"kt-no-such-program-here"}, {}, {}}, std::errc::no_such_file_or_directory},
      {"missing working directory", {{"/bin/true"}, "/nonexistent/lib", {}}, std::errc::no_such_file_or_directory},
  };
  // A missing program or directory must reach the caller as an error code, not as a child that
  // starts and exits with a failure.
  for (const auto& c : cases) {
    auto pid = spawn_process(c.request);
    ASSERT_FALSE(pid) << c.name;
    EXPECT_TRUE(pid.error() == c.want) << c.name << ": " << pid.error().message();
  }
}

TEST(KtUtilSpawn, ChildGetsNoStrayDescriptorAndNoBlockedSignals) {
  char path[] = "/tmp/kt-spawn-XXXXXX";
  common::fs::UniqueFd out(::mkstemp(path));
  ASSERT_TRUE(out.valid());
  ::unlink(path);
  // Inherited without close-on-exec, as a library might leave one.
  common::fs::UniqueFd stray(::fcntl(out.get(), F_DUPFD, 100));
  ASSERT_GE(stray.get(), 100);

  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // A blocked signal stays blocked across fork and exec, so without a reset the child's mask would
  // not be zero.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  const std::string code =
      "import os\n"
      "blocked = [l.split()[1] for l in open('/proc/self/status') if l.startswith('SigBlk')][0]\n"
      "print(os.path.exists('/proc/self/fd/" + std::to_string(stray.get()) + "'), blocked)\n";
  auto pid = spawn_process({{"/usr/bin/python3", "-c", code}, {}, {}, -1, out.get(), -1});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(pid) << pid.error().message();
  auto status = wait_exit(*pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  std::string text(256, '\0');
  // Reads from offset 0 explicitly, as the child's writes moved the offset it shares with this
  // descriptor.
  const ssize_t n = ::pread(out.get(), text.data(), text.size(), 0);
  ASSERT_GT(n, 0);
  text.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(text, "False 0000000000000000\n");
}

}  // namespace
}  // namespace kt_util::spawn
