// Starting child processes: their standard streams, and nothing else of ours.
#include "common/system/spawn.hpp"
#include "common/testing/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace common::system {
namespace {

// Everything the descriptor gives until its end.
std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

int wait_exit(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Spawn, ChildGetsItsStreamsAndNoOtherDescriptor) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(stray, 3);
  // The child lists its descriptors (the listing's own included, so at most one more).
  auto pid = spawn_process({.argv = {"sh", "-c", "ls /proc/self/fd | tr '\\n' ' '"},
                            .search_path = true,
                            .stdout_fd = out[1]});
  ASSERT_TRUE(pid) << pid.error().to_string();
  ::close(out[1]);
  const std::string fds = read_all(out[0]);
  ::close(out[0]);
  ::close(stray);
  EXPECT_EQ(wait_exit(*pid), 0);
  EXPECT_EQ(fds.find(" " + std::to_string(stray) + " "), std::string::npos) << fds;
  EXPECT_EQ(fds.rfind("0 1 2 ", 0), 0u) << fds;
}

// This process may run with a standard stream closed, so a stream given to the child
// can itself be numbered 0 to 2; setting up one stream must not overwrite another.
TEST(Spawn, StreamsNumberedLikeStandardStreamsAreNotOverwritten) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const int saved_stdin = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(::dup3(out[1], STDIN_FILENO, O_CLOEXEC), STDIN_FILENO);  // the write end is now 0
  ::close(out[1]);
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto pid = spawn_process({.argv = {"sh", "-c", "echo reached"},
                            .search_path = true,
                            .stdin_fd = devnull,
                            .stdout_fd = STDIN_FILENO});
  ::dup2(saved_stdin, STDIN_FILENO);  // the test's own stdin back; the pipe's write end goes
  ::close(saved_stdin);
  ::close(devnull);
  ASSERT_TRUE(pid) << pid.error().to_string();
  EXPECT_EQ(read_all(out[0]), "reached\n");
  ::close(out[0]);
  EXPECT_EQ(wait_exit(*pid), 0);
}

TEST(Spawn, FailuresAreReportedWithTheSystemError) {
  auto missing = spawn_process({.argv = {"/no/such/program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  auto empty = spawn_process({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().os_code(), EINVAL);
  auto bare = spawn_process({.argv = {"kt-no-such-program-here"}, .search_path = true});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().os_code(), ENOENT);
  auto no_dir = spawn_process({.argv = {"/bin/true"}, .working_dir = "/nonexistent/lib"});
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().os_code(), ENOENT);
}

TEST(Spawn, EnvironmentIsTheInheritedOneWithTheGivenVariablesLast) {
  char a[] = "A=1";
  char stale[] = "KT_USER_ID=old";
  char b[] = "B=x=y";
  char* inherited[] = {a, stale, b, nullptr};
  EXPECT_EQ(child_environment(inherited, {{"KT_USER_ID", "7"}, {"PYTHONUNBUFFERED", "TRUE"}}),
            (std::vector<std::string>{"A=1", "B=x=y", "KT_USER_ID=7", "PYTHONUNBUFFERED=TRUE"}));
  EXPECT_EQ(child_environment(nullptr, {{"X", ""}}), (std::vector<std::string>{"X="}));
}

TEST(Spawn, ChildRunsInItsDirectoryWithItsVariablesAndIsReapedOnce) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto pid = spawn_process({.argv = {"sh", "-c", "echo \"$(pwd) $KT_SPAWN_TEST\""},
                            .search_path = true,
                            .stdout_fd = out[1],
                            .working_dir = "/tmp",
                            .env = {{"KT_SPAWN_TEST", "set"}}});
  ::close(out[1]);
  ASSERT_TRUE(pid) << pid.error().to_string();
  EXPECT_EQ(read_all(out[0]), "/tmp set\n");
  ::close(out[0]);
  std::optional<int> status;
  for (int i = 0; i < 20000 && !status; ++i) {
    auto r = try_wait(*pid);
    ASSERT_TRUE(r) << r.error().to_string();
    status = *r;
    if (!status) ::usleep(1000);
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(try_wait(*pid));  // reaped: no such child any more
}

// The state letter of process `pid`, or '-' once it is gone.
char process_state(pid_t pid) { return common::testing::process_state(pid).value_or('-'); }

// As a child subreaper this process adopts the orphan of its child; the orphan, once
// ended, is reaped, while a child that spawn_process started is left to its owner.
TEST(Spawn, ReapsAdoptedOrphansOnly) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // The grandchild waits for its standard input to end, so it ends when the test says.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  auto parent = spawn_process({.argv = {"sh", "-c", "cat >/dev/null & echo $!"},
                               .search_path = true,
                               .stdin_fd = hold[0],
                               .stdout_fd = out[1]});
  ::close(out[1]);
  ::close(hold[0]);
  ASSERT_TRUE(parent) << parent.error().to_string();
  const std::string text = read_all(out[0]);
  ::close(out[0]);
  EXPECT_EQ(wait_exit(*parent), 0);
  const pid_t orphan = static_cast<pid_t>(std::stoi(text));
  auto own = spawn_process({.argv = {"true"}, .search_path = true});
  ASSERT_TRUE(own) << own.error().to_string();
  ::close(hold[1]);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((process_state(orphan) != 'Z' || process_state(*own) != 'Z') && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling two children, not a fixed wait
  EXPECT_EQ(process_state(orphan), 'Z') << "the orphan ended and was adopted";
  EXPECT_EQ(reap_adopted_orphans(), 1u);
  EXPECT_EQ(process_state(orphan), '-') << "the orphan was reaped";
  EXPECT_EQ(wait_exit(*own), 0) << "the started child is still its owner's to reap";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0), 0);
}

// Only a run of ours is looked through for an id its recipe names: a process in a PID
// namespace this program did not make for a run is never searched.
TEST(Spawn, AnIdIsTranslatedWithinARunOfOursOnly) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> argv{"unshare", "--pid", "--fork", "--mount-proc"};
  if (::geteuid() != 0) argv.insert(argv.begin() + 1, {"--user", "--map-root-user"});
  argv.insert(argv.end(), {"sh", "-c", "sleep 30 & echo $$ $!; wait"});
  auto pid = spawn_process({.argv = argv, .search_path = true, .stdout_fd = out[1]});
  ::close(out[1]);
  ASSERT_TRUE(pid) << pid.error().to_string();
  char text[64] = {};
  const ssize_t n = ::read(out[0], text, sizeof text - 1);
  ::close(out[0]);
  int shell = 0, sleeper = 0;
  if (n <= 0 || std::sscanf(text, "%d %d", &shell, &sleeper) != 2) {
    ::kill(*pid, SIGKILL);
    (void)wait_exit(*pid);
    GTEST_SKIP() << "unshare could not make a PID namespace here";
  }
  // The shell is pid 1 there, the sleeper 2; the shell as this program numbers it is
  // the child of `unshare`.
  std::optional<pid_t> member;
  for (int tries = 0; tries < 2000 && !member; ++tries) {
    std::ifstream children("/proc/" + std::to_string(*pid) + "/task/" + std::to_string(*pid) + "/children");
    pid_t child = 0;
    if (children >> child) member = child;
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling for the fork, not a fixed wait
  }
  ASSERT_TRUE(member);
  EXPECT_EQ(outer_pid(*member, shell), member) << "a process names itself";
  EXPECT_EQ(outer_pid(*member, sleeper), std::nullopt) << "no run of ours: not searched";
  ::kill(*pid, SIGKILL);
  ::kill(*member, SIGKILL);
  (void)wait_exit(*pid);
}

}  // namespace
}  // namespace common::system
