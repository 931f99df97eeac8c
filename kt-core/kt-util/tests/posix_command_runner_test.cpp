/*
 * Runs real programs through PosixCommandRunner and checks what reaches the child and what comes
 * back: arguments, input, both output streams, exit status, signals and descriptors. Most tests go
 * through run, which uses an enabled runner with the request's own settings; those for refusals
 * and timeouts build their runner themselves. They need a Unix host with the usual tools in /bin,
 * and some read /proc. Tests that change signal state or open descriptors undo this in the test
 * process before they judge the result.
 */
#include "kt_util/posix_command_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/process.hpp"

namespace kt_util {
namespace {

using namespace std::chrono_literals;

std::expected<CommandOutput, CommandError> run(const CommandRequest& request) {
  PosixCommandRunner runner(true);
  return runner.run(request);
}

// Takes the request by value, so the limit is set on a copy and the call can be nested inside run.
CommandRequest limited(CommandRequest request, std::size_t output_limit) {
  request.output_limit = output_limit;
  return request;
}

// Returns what follows the colon, leading tab included, which is why the caller compares with
// "\t0000000000000000". The colon is part of the match, so a key that merely begins another name
// does not hit.
std::string status_line(const std::string& status, const std::string& key) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(key + ":")) return line.substr(key.size() + 1);
  return "<missing>";
}

// A shell would expand or split the last argument; it arrives unchanged because the arguments go
// to the program as a list.
TEST(KtUtilPosixCommandRunner, EchoPassesEachArgumentAsIs) {
  const auto out = run(CommandRequest({"/bin/echo", "hello", "two words", "$(not a shell) \"q\" ;|&"}));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->stdout_text, "hello two words $(not a shell) \"q\" ;|&\n");
  EXPECT_EQ(out->stderr_text, "");
}

TEST(KtUtilPosixCommandRunner, StandardInputReachesTheChild) {
  const std::string text = "first line\nsecret with spaces $HOME 'q' \"qq\"\n";
  const auto out = run(CommandRequest({"/bin/cat"}, text));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->stdout_text, text);
}

// The text is far larger than a pipe buffer (64 KiB by default on Linux). Writing all input before
// reading any output would leave cat blocked on its output and the runner on its input. The 8 MiB
// limit keeps truncation out of the picture.
TEST(KtUtilPosixCommandRunner, LargeInputAndOutputDoNotDeadlock) {
  std::string text(3 * 1024 * 1024, 'x');
  // 61 shares no factor with the usual block sizes, so a lost or swapped block shifts the newlines
  // and shows up in the comparison.
  for (std::size_t i = 0; i < text.size(); i += 61) text[i] = '\n';
  const auto out = run(limited(CommandRequest({"/bin/cat"}, text), 8 * 1024 * 1024));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_text.size(), text.size());
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(out->stdout_text == text);
  EXPECT_FALSE(out->stdout_truncated);
}

// The limit cuts what is kept, not the child's run: cat still ends with success after writing all
// 10000 bytes.
TEST(KtUtilPosixCommandRunner, OutputBeyondTheLimitIsDropped) {
  const auto out = run(limited(CommandRequest({"/bin/cat"}, std::string(10000, 'y')), 100));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->stdout_text, std::string(100, 'y'));
  EXPECT_TRUE(out->stdout_truncated);
}

// Were the test's own standard input passed on, cat could wait on a terminal for good.
TEST(KtUtilPosixCommandRunner, WithoutInputTheChildReadsEndOfFile) {
  const auto out = run(CommandRequest({"/bin/cat"}));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->stdout_text, "");
}

TEST(KtUtilPosixCommandRunner, InputTheChildNeverReadsIsNoError) {
  // The child exits without reading: the write side must not raise SIGPIPE here.
  const auto out = run(CommandRequest({"/bin/true"}, std::string(4 * 1024 * 1024, 'z')));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->success());
}

TEST(KtUtilPosixCommandRunner, ExitStatusAndBothStreams) {
  const auto out = run(CommandRequest({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->term_signal, 0);
  EXPECT_EQ(out->stdout_text, "out\n");
  EXPECT_EQ(out->stderr_text, "err\n");
}

// $$ is the shell's own process id, so the shell kills itself. A death by signal has no exit code,
// which is reported as -1.
TEST(KtUtilPosixCommandRunner, EndedBySignal) {
  const auto out = run(CommandRequest({"/bin/sh", "-c", "kill -KILL $$"}));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->exit_code, -1);
  EXPECT_EQ(out->term_signal, SIGKILL);
}

TEST(KtUtilPosixCommandRunner, BareNamesAreLookedUpOnThePath) {
  const auto out = run(CommandRequest({"echo", "found"}));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_text, "found\n");
}

TEST(KtUtilPosixCommandRunner, RefusalsAndStartFailures) {
  // mkstemp writes the final name into this array, so it must be writable and the call must come
  // before the table that copies the name.
  char plain_file[] = "/tmp/kt_util_plain_XXXXXX";  // mode 0600: not executable
  const int fd = ::mkstemp(plain_file);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The disabled row names a program that exists, so its error can only come from the switch.
  const struct {
    const char* name;
    bool enabled;
    std::vector<std::string> argv;
    CommandError::Kind kind;
    std::errc code;
  } cases[] = {
      {"disabled runner", false, {"/bin/echo", "x"}, CommandError::Kind::Disabled, std::errc::operation_not_permitted},
      {"empty argv", true, {}, CommandError::Kind::Spawn, std::errc::invalid_argument},
      {"missing program", true, {"/nonexistent/program"}, CommandError::Kind::Spawn,
       std::errc::no_such_file_or_directory},
      {"not executable", true, {plain_file}, CommandError::Kind::Spawn, std::errc::permission_denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PosixCommandRunner runner(c.enabled);
    const auto out = runner.run(CommandRequest(c.argv));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, c.kind);
    EXPECT_TRUE(out.error().code == c.code) << out.error().to_string();
  }
  ::unlink(plain_file);
}

TEST(KtUtilPosixCommandRunner, TimeoutKillsTheChildAndWhatItStarted) {
  // The shell writes the pid of a background sleep to a file, then waits for it; the
  // timeout must take the sleep down with the shell.
  char pid_file[] = "/tmp/kt_util_runner_XXXXXX";
  const int fd = ::mkstemp(pid_file);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const auto started = std::chrono::steady_clock::now();
  PosixCommandRunner runner(true);
  // The wait keeps the shell alive beyond the 300 ms; without it the shell would end at once and
  // no timeout would occur.
  CommandRequest request({"/bin/sh", "-c", std::string("/bin/sleep 60 & echo $! > ") + pid_file + "; wait"});
  request.timeout = 300ms;
  const auto out = runner.run(request);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, CommandError::Kind::TimedOut);
  // Well below the 60 seconds of the sleep, so the run cannot have ended by waiting for it.
  EXPECT_LT(took, 30s);

  std::ifstream file(pid_file);
  int grandchild = 0;
  ASSERT_TRUE(file >> grandchild);
  ::unlink(pid_file);
  // Gone, or a zombie waiting for whoever adopted it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // A process that can no longer be found has no state and is counted as ended by the 'Z' default.
  auto ended = [&] { return common::testing::process_state(grandchild).value_or('Z') == 'Z'; };
  while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ended()) << "background sleep " << grandchild << " survived the timeout";
}

// A new program inherits blocked and ignored signals. Without a reset in the runner, SIGUSR1 (10
// on x86) would show as bit 9, 0x200, in SigBlk.
TEST(KtUtilPosixCommandRunner, ChildGetsDefaultSignalsAndAnEmptyMask) {
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
  struct sigaction ignore {}, old_action {};
  // Ignoring is the case to test, as exec itself resets signals that have a handler.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old_action), 0);

  const auto out = run(CommandRequest({"/bin/cat", "/proc/self/status"}));

  // Restored before the first ASSERT after the run, which may leave the test early and would pass
  // the changed state on to later tests.
  sigaction(SIGUSR2, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(status_line(out->stdout_text, "SigBlk"), "\t0000000000000000");
  // glibc's posix_spawn leaves its two internal signals (32 and 33, below SIGRTMIN)
  // ignored; no program linked with glibc can use them. Every other signal is default.
  const std::uint64_t ignored = std::stoull(status_line(out->stdout_text, "SigIgn"), nullptr, 16);
  // Signal n is bit n - 1 in these masks, so the two together are 0x180000000.
  const std::uint64_t glibc_internal = (1ull << (32 - 1)) | (1ull << (33 - 1));
  EXPECT_EQ(ignored & ~glibc_internal, 0u) << std::hex << ignored;
}

TEST(KtUtilPosixCommandRunner, ChildInheritsNoOtherDescriptor) {
  // A descriptor opened without close-on-exec, as other code in the process might.
  const int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  // Takes the lowest free number from 200 up, out of the way of the low numbers the child uses
  // itself, and the copy has close-on-exec off.
  const int leaked = ::fcntl(plain, F_DUPFD, 200);
  ::close(plain);
  ASSERT_GE(leaked, 200);

  const auto out = run(CommandRequest({"/bin/ls", "/proc/self/fd"}));
  ::close(leaked);
  ASSERT_TRUE(out) << out.error().to_string();
  std::istringstream names(out->stdout_text);
  for (std::string name; names >> name;) {
    EXPECT_NE(name, std::to_string(leaked));
    EXPECT_LE(std::stoi(name), 3) << "inherited descriptor " << name;  // 3: ls's own listing
  }
}

// Only the Spawn text includes the message of the error code; the other two kinds are built with
// an empty code.
TEST(KtUtilCommandError, DisplayTexts) {
  const struct {
    CommandError error;
    std::string text;
  } cases[] = {
      {{CommandError::Kind::Disabled, "/sbin/iw", {}}, "host commands are disabled in this deployment: /sbin/iw"},
      {{CommandError::Kind::Spawn, "/sbin/iw", std::make_error_code(std::errc::no_such_file_or_directory)},
       "cannot run /sbin/iw: No such file or directory"},
      {{CommandError::Kind::TimedOut, "/sbin/iw", {}}, "/sbin/iw did not finish in time and was killed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace kt_util
