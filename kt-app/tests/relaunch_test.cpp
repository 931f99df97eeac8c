/*
 * Starts small shell scripts through spawn_relaunch, spawn_or_fall_back and restart, and judges
 * those functions by what is left behind: files the script writes beside itself, the two logs,
 * exit statuses and the child's entries under /proc. A test that reads a program's files first
 * reaps it with waitpid, so they are complete. Behind restart the program is a grandchild, and its
 * log is polled instead.
 */
#include "kt_app/relaunch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "test_util.hpp"

namespace app {
namespace {

using namespace app::test;

// A stand-in program: records its arguments and its open descriptors, and writes one
// line to each output stream.
stdfs::path write_program(const stdfs::path& dir) {
  const auto p = dir / "prog.sh";
  // fds.txt appears by a rename, so once it exists its listing is complete. $KT_TEST_RUN is
  // unquoted: set to 2 it gives "to-stdout 2", and unset it leaves no word, so the line is
  // "to-stdout" without a trailing space. Without arguments the first echo still writes a newline.
  write_file(p,
             "#!/bin/sh\n"
             "echo \"$@\" > \"$(dirname \"$0\")/args.txt\"\n"
             "ls /proc/$$/fd > \"$(dirname \"$0\")/fds.tmp\"; mv \"$(dirname \"$0\")/fds.tmp\" \"$(dirname \"$0\")/fds.txt\"\n"
             "echo to-stdout $KT_TEST_RUN\n"
             "echo to-stderr $KT_TEST_RUN >&2\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(Relaunch, BackupModePassesExactlyOneFlagAndNoStrayDescriptor) {
  const auto dir = temp_root("relaunch");
  const auto prog = write_program(dir);
  const int stray = ::open(prog.c_str(), O_RDONLY);  // opened without close-on-exec
  ASSERT_GE(stray, 3);
  auto pid = spawn_relaunch({prog, RelaunchMode::Backup});
  ASSERT_TRUE(pid) << pid.error();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(read_file(dir / "args.txt"), "-bu\n");
  ASSERT_TRUE(wait_for([&] { return stdfs::exists(dir / "fds.txt"); }, std::chrono::seconds(5)));
  const std::string fds = read_file(dir / "fds.txt");
  // ls writes one number per line, and the newlines on both sides make the match a whole one: 4 is
  // not found in a line reading 14.
  EXPECT_EQ(fds.find("\n" + std::to_string(stray) + "\n"), std::string::npos) << fds;
  ::close(stray);
  stdfs::remove_all(dir);
}

TEST(Relaunch, LoggedModeKeepsTheNewestOutputAndOneEarlierRun) {
  const auto dir = temp_root("relaunch");
  const auto prog = write_program(dir);
  const LogPaths logs{dir / "app.0.log", dir / "app.1.log"};
  stdfs::path rotated_err = logs.err;
  rotated_err += ".1";
  // A long log from an earlier run: whatever it holds, the runs after it must keep
  // their own output whole.
  {
    std::ofstream big(logs.err);
    big << std::string(10 * 1024 * 1024 + 100, 'x');
  }
  // Each run ends before the next starts, so their outputs cannot mix. The long log must be gone
  // after both: run 2 in app.1.log, run 1 in app.1.log.1, and no x in either.
  for (const char* run : {"1", "2"}) {
    ::setenv("KT_TEST_RUN", run, 1);
    auto pid = spawn_relaunch({prog, RelaunchMode::Logged}, logs);
    ASSERT_TRUE(pid) << "run " << run << ": " << pid.error();
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  }
  ::unsetenv("KT_TEST_RUN");
  EXPECT_EQ(read_file(dir / "args.txt"), "\n") << "logged mode passes no argument";
  // Sizes first: a failure must not print ten megabytes.
  const std::string out = read_file(logs.out), err = read_file(logs.err), earlier = read_file(rotated_err);
  // The min keeps the unsigned subtraction from wrapping on a short log: 12 bytes give 12 - 12 =
  // 0, the whole text, while a long log shows its last 40 bytes.
  EXPECT_TRUE(out == "to-stdout 2\n") << out.size() << " bytes, ending " << out.substr(out.size() - std::min<std::size_t>(out.size(), 40));
  EXPECT_TRUE(err == "to-stderr 2\n") << "the newest run's output: " << err.size() << " bytes, ending "
                                      << err.substr(err.size() - std::min<std::size_t>(err.size(), 40));
  EXPECT_TRUE(earlier == "to-stderr 1\n") << "the run before it, whole: " << earlier.size() << " bytes";
  stdfs::remove_all(dir);
}

// A program that stays alive while the test looks at its descriptors.
stdfs::path write_sleeper(const stdfs::path& dir) {
  const auto p = dir / "sleeper.sh";
  // exec puts sleep in the shell's place under the same pid, so killing that pid leaves no sleep
  // running behind it.
  write_file(p, "#!/bin/sh\nexec sleep 30\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

// The sockets of the process's descriptors (their /proc links read "socket:[inode]").
std::vector<std::string> sockets_of(pid_t pid) {
  std::vector<std::string> found;
  std::error_code ec;
  // With an error code, a directory that cannot be opened gives the end iterator, so a process
  // already gone yields an empty list.
  for (const auto& entry : stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const auto target = stdfs::read_symlink(entry.path(), link_ec).string();
    if (target.rfind("socket:", 0) == 0) found.push_back(entry.path().filename().string() + " -> " + target);
  }
  return found;
}

TEST(Relaunch, NoDescriptorReachesTheChildWhileAnotherThreadOpensSockets) {
  const auto dir = temp_root("relaunch");
  const auto prog = write_sleeper(dir);
  // Like Asio, this thread creates its sockets without close-on-exec.
  std::atomic<bool> stop{false};
  std::thread opener([&] {
    while (!stop) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd >= 0) ::close(fd);
    }
  });
  int leaked = 0;
  std::string example;
  // A socket can be inherited only if the spawn falls between the other thread's socket and close,
  // so one round proves little and 200 give the race many chances.
  for (int i = 0; i < 200; ++i) {
    auto pid = spawn_relaunch({prog, RelaunchMode::Backup});
    ASSERT_TRUE(pid) << pid.error();
    // posix_spawn returns after the exec: what the child inherited is in place now.
    const auto sockets = sockets_of(*pid);
    if (!sockets.empty()) {
      ++leaked;
      example = sockets.front();
    }
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
  }
  stop = true;
  opener.join();
  EXPECT_EQ(leaked, 0) << "relaunches with an inherited socket, e.g. " << example;
  stdfs::remove_all(dir);
}

TEST(Relaunch, UnopenableLogIsReportedAndNothingStarts) {
  const auto dir = temp_root("relaunch");
  const auto prog = write_program(dir);
  auto pid = spawn_relaunch({prog, RelaunchMode::Logged}, {dir / "missing" / "0.log", dir / "1.log"});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().rfind("Failed to open stdout log", 0), 0u) << pid.error();
  EXPECT_FALSE(stdfs::exists(dir / "args.txt"));
  stdfs::remove_all(dir);
}

// An update's new program that cannot be executed gives way to the backup program.
TEST(Relaunch, AProgramThatCannotStartGivesWayToItsFallback) {
  const auto dir = temp_root("relaunch");
  const auto old_program = write_program(dir);
  const auto program = dir / "app";
  const LogPaths logs{dir / "app.0.log", dir / "app.1.log"};
  const struct {
    const char* name;
    bool with_fallback;
    bool log_fails;
    bool starts;
  } cases[] = {
      {"no fallback: the failure is reported", false, false, false},
      {"fallback: the old program is back and started", true, false, true},
      {"logs cannot be opened: the new program stays", true, true, false},
  };
  for (const auto& c : cases) {
    // The literal is split because a hex escape takes every hex digit after it: unsplit, the E of
    // ELF would be read as part of \x7f.
    write_file(program, "\x7f" "ELF garbage that no kernel runs");
    ::chmod(program.c_str(), 0755);
    // Each case needs a fresh backup: the first leaves the file in place, hence
    // overwrite_existing, and the second uses it up. args.txt goes too, so what is read below
    // comes from this case.
    stdfs::copy_file(old_program, dir / "app.bkup", stdfs::copy_options::overwrite_existing);
    stdfs::remove(dir / "args.txt");
    RelaunchTarget target{program, RelaunchMode::Logged, c.with_fallback ? dir / "app.bkup" : stdfs::path()};
    auto pid = spawn_or_fall_back(target, c.log_fails ? LogPaths{dir / "missing" / "0.log", logs.err} : logs);
    EXPECT_EQ(pid.has_value(), c.starts) << c.name;
    if (!pid) {
      EXPECT_TRUE(stdfs::exists(dir / "app.bkup")) << c.name << ": the backup stays";
      continue;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid) << c.name;
    EXPECT_EQ(read_file(dir / "args.txt"), "\n") << c.name << ": started plainly";
    EXPECT_EQ(read_file(program), read_file(old_program)) << c.name;
    EXPECT_FALSE(stdfs::exists(dir / "app.bkup")) << c.name;
  }
  stdfs::remove_all(dir);
}

TEST(Relaunch, RestartEndsTheCallingProcess) {
  const auto dir = temp_root("relaunch");
  const auto prog = write_program(dir);
  const LogPaths logs{dir / "app.0.log", dir / "app.1.log"};
  // restart ends the process that calls it, so it runs in a forked child and the test reads the
  // outcome from the exit status: 0 once the program is started, 1 when it cannot be.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) restart({prog, RelaunchMode::Logged}, logs);  // never returns
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The program is a child of the ended process, so waitpid cannot reach it and the log is polled.
  // KT_TEST_RUN is unset here, hence no number in the line.
  EXPECT_TRUE(wait_for([&] { return read_file(logs.out) == "to-stdout\n"; }, std::chrono::seconds(5)));

  const pid_t failing = ::fork();
  ASSERT_GE(failing, 0);
  if (failing == 0) restart({dir / "no-such-program", RelaunchMode::Backup});
  ASSERT_EQ(::waitpid(failing, &status, 0), failing);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace app
