// The real program, started from an empty application root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "common/system/settings.hpp"
#include "common/system/spawn.hpp"
#include "http_client.hpp"
#include "test_util.hpp"

// Runs the built program as a child process in a temporary root and checks what can be seen from
// outside: its stderr log, the files it creates, its HTTP reply and its exit. Both tests copy the
// program into the root, send its stderr to a log there, and poll that log for a line that shows
// how far the start has come. Each then sends SIGINT and reaps the child under a deadline, with a
// Reaper on the stack for the early returns of the ASSERT macros.
extern char** environ;

namespace app {
namespace {

using namespace app::test;

// Kills the program if a failed expectation leaves it running.
struct Reaper {
  // A reference, so a guard declared before the spawn sees the pid written later, and the pid of a
  // second start too. While it is 0 nothing is signalled; kill with pid 0 would hit the test's own
  // process group.
  pid_t& pid;
  ~Reaper() {
    // With WNOHANG, 0 means the child still runs. If the test has already reaped it, the call
    // returns -1 and a pid that may have been reused is left alone.
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(AppProcess, StartsCreatesItsFilesAndExitsCleanlyOnInterrupt) {
  const auto root = temp_root("process");
  stdfs::copy_file(app_program(), root / "app");
  const auto log = root / "stderr.log";
  write_file(root / "app.bkup", "the program before an update");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the child in the order they were added, so the log is opened before the
  // directory changes.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
  // argv points into this string, which must outlive both spawns.
  std::string program = (root / "app").string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  Reaper reaper{pid};
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  const bool ready = wait_for([&] { return read_file(log).find("Background service starting...") != std::string::npos; },
                              std::chrono::seconds(20));
  EXPECT_TRUE(ready) << read_file(log);
  // The backup of an update goes once this start has succeeded.
  EXPECT_TRUE(wait_for([&] { return !stdfs::exists(root / "app.bkup"); }, std::chrono::seconds(20)));
  ::kill(pid, SIGINT);
  int status = 0;
  // The clock starts after the signal was sent, so the measured time can fall a little short of
  // the full second; hence the bound of 900 ms.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20)));
  const auto took = std::chrono::steady_clock::now() - start;
  // The exit code means something only after a normal exit, not after death by a signal.
  ASSERT_TRUE(WIFEXITED(status)) << read_file(log);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(took, std::chrono::milliseconds(900)) << "the workers get a 1 s grace period";

  const std::string text = read_file(log);
  EXPECT_NE(text.find("Missing settings.toml file: "), std::string::npos) << text;
  EXPECT_NE(text.find("Exiting manager thread..."), std::string::npos) << text;
  EXPECT_TRUE(stdfs::is_regular_file(root / "settings.toml"));
  EXPECT_TRUE(stdfs::is_regular_file(root / "local" / "app.db"));

  // A second start reads the file it wrote.
  const auto before = read_file(root / "settings.toml");
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC empties the log, so the wait below cannot match a line of the first run.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_TRUE(wait_for([&] { return read_file(log).find("Background service starting...") != std::string::npos; },
                       std::chrono::seconds(20)));
  ::kill(pid, SIGINT);
  ASSERT_TRUE(wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20)));
  // The first run logged "Missing settings.toml file: ", which contains this text.
  EXPECT_EQ(read_file(log).find("settings.toml file"), std::string::npos) << read_file(log);
  EXPECT_EQ(read_file(root / "settings.toml"), before);
  stdfs::remove_all(root);
}

// The servers accept once the reserved accounts exist: the first login the HTTP server
// can answer, sent the moment it says it listens, finds "admin" on a fresh database.
TEST(AppProcess, TheFirstLoginItAnswersFindsTheReservedAccounts) {
  const TempRoot root("first_login");
  auto settings = common::system::SystemSettings::defaults();
  // Port 0 lets the kernel pick a free port; the HTTP one is read back from the log.
  settings.servers.http.port = 0;
  settings.servers.ws.port = 0;
  settings.servers.tcp.port = 0;
  ASSERT_TRUE(settings.write(root));
  stdfs::copy_file(app_program(), stdfs::path(root) / "app");
  const auto log = stdfs::path(root) / "stderr.log";
  const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  common::system::SpawnRequest spawn;
  spawn.argv = {(stdfs::path(root) / "app").string()};
  spawn.working_dir = root;
  spawn.stderr_fd = err;
  constexpr const char* kAdminPassword = "First-admin1!";
  spawn.env = {{"KT_ADMIN_PASSWORD", kAdminPassword}};
  auto spawned = common::system::spawn_process(spawn);
  ::close(err);
  ASSERT_TRUE(spawned);
  pid_t pid = *spawned;
  Reaper reaper{pid};

  constexpr std::string_view kListening = "HTTP server listening on 127.0.0.1:";
  std::size_t at = std::string::npos;
  std::string text;
  // Text and position come from the same read, so the position stays valid for the substr below.
  ASSERT_TRUE(wait_for([&] { return (at = (text = read_file(log)).find(kListening)) != std::string::npos; },
                       std::chrono::seconds(30)))
      << read_file(log);
  // stoul stops at the first non-digit, so the rest of the log after the port is ignored.
  const auto port = static_cast<std::uint16_t>(std::stoul(text.substr(at + kListening.size())));
  auto first = test::request(port, "POST", "/api/auth/login", {"Content-Type: application/json"},
                             std::string(R"({"username":"admin","password":")") + kAdminPassword + "\"}");
  EXPECT_NE(first.body.find("successful login for user: admin"), std::string::npos) << first.body;
  const std::string logged = read_file(log);
  // A missing accounts line gives npos, the largest value, and fails this check too.
  EXPECT_LT(logged.find("Found or created reserved users"), logged.find(kListening)) << logged;

  ::kill(pid, SIGINT);
  int status = 0;
  EXPECT_TRUE(wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace app
