#include "kt_app/relaunch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "test_util.hpp"

namespace app {
namespace {

using namespace app::test;

// A stand-in program: records its arguments and its open descriptors, and writes one
// line to each output stream.
stdfs::path write_program(const stdfs::path& dir) {
  const auto p = dir / "prog.sh";
  write_file(p,
             "#!/bin/sh\n"
             "echo \"$@\" > \"$(dirname \"$0\")/args.txt\"\n"
             "ls /proc/$$/fd > \"$(dirname \"$0\")/fds.tmp\"; mv \"$(dirname \"$0\")/fds.tmp\" \"$(dirname \"$0\")/fds.txt\"\n"
             "echo to-stdout\n"
             "echo to-stderr >&2\n");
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
  EXPECT_EQ(fds.find("\n" + std::to_string(stray) + "\n"), std::string::npos) << fds;
  ::close(stray);
  stdfs::remove_all(dir);
}

TEST(Relaunch, LoggedModeCreatesBothLogsAndCutsLongOnes) {
  const auto dir = temp_root("relaunch");
  const auto prog = write_program(dir);
  const LogPaths logs{dir / "app.0.log", dir / "app.1.log"};
  // An earlier, over-long stderr log is cut to the limit before the child writes.
  {
    std::ofstream big(logs.err);
    big << std::string(kLogSizeLimit + 100, 'x');
  }
  auto pid = spawn_relaunch({prog, RelaunchMode::Logged}, logs);
  ASSERT_TRUE(pid) << pid.error();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(read_file(dir / "args.txt"), "\n");
  EXPECT_EQ(read_file(logs.out), "to-stdout\n");
  EXPECT_EQ(stdfs::file_size(logs.err), kLogSizeLimit + std::string("to-stderr\n").size());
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

TEST(Relaunch, RestartEndsTheCallingProcess) {
  const auto dir = temp_root("relaunch");
  const auto prog = write_program(dir);
  const LogPaths logs{dir / "app.0.log", dir / "app.1.log"};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) restart({prog, RelaunchMode::Logged}, logs);  // never returns
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
