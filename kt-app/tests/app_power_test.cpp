// Quitting and restarting the real program through its HTTP routes: an administrator
// logs in over 127.0.0.1, asks, and the process ends, or ends and starts again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/system/proc_stat.hpp"
#include "common/system/settings.hpp"
#include "http_client.hpp"
#include "test_util.hpp"

extern char** environ;

namespace app {
namespace {

using namespace app::test;

constexpr const char* kAdminPassword = "Power-admin1!";
constexpr const char* kReady = "HTTP server listening on 127.0.0.1:";

// The port a log says the HTTP server listens on, once it does.
std::optional<std::uint16_t> listening_port(const stdfs::path& log) {
  const auto text = read_file(log);
  const auto at = text.find(kReady);
  if (at == std::string::npos) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoul(text.substr(at + std::string_view(kReady).size())));
}

bool exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// A running copy of the program in its own application root, on ports the system
// chooses. Kills whatever of it still runs at the end (the program and, once it has
// relaunched itself, the new instance), by process id.
class Instrument {
 public:
  Instrument() : root_(temp_root("power")) {
    stdfs::copy_file(app_program(), program());
    auto settings = common::system::SystemSettings::defaults();
    settings.servers.http = {"127.0.0.1", 0};
    settings.servers.ws = {"127.0.0.1", 0};
    settings.servers.tcp = {"127.0.0.1", 0};
    auto toml = settings.to_toml();
    EXPECT_TRUE(toml);
    write_file(root_ / "settings.toml", toml ? *toml : "");
    stdfs::create_directories(root_ / "var_log");
  }
  ~Instrument() {
    for (pid_t pid : {pid_, relaunched_.value_or(0)}) {
      if (pid <= 0 || !exists(pid)) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    stdfs::remove_all(root_);
  }
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  stdfs::path program() const { return root_ / "app"; }
  stdfs::path log() const { return root_ / "stderr.log"; }
  // Where a relaunched instance writes its standard error (/var/log as it sees it).
  stdfs::path relaunch_log() const { return root_ / "var_log" / "kestrane_app.1.log"; }
  pid_t pid() const { return pid_; }

  // Starts the program with the administrator's password in its environment. With
  // `private_var_log`, it (and whatever it starts) sees the folder var_log of its root
  // as /var/log, so that a relaunch writes its logs there and not on this machine;
  // false when such a view cannot be made here (it needs CAP_SYS_ADMIN).
  bool start(bool private_var_log) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("KT_ADMIN_PASSWORD=")) env_text.emplace_back(*e);
    env_text.push_back(std::string("KT_ADMIN_PASSWORD=") + kAdminPassword);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = program().string(), log_path = log().string(), dir = root_.string();
    std::string var_log = (root_ / "var_log").string();
    char* argv[] = {prog.data(), nullptr};
    // Only system calls between fork and exec.
    pid_ = ::fork();
    if (pid_ == 0) {
      if (private_var_log && (::unshare(CLONE_NEWNS) != 0 ||
                              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                              ::mount(var_log.c_str(), "/var/log", nullptr, MS_BIND, nullptr) != 0))
        ::_exit(126);
      const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execve(prog.c_str(), argv, envp.data());
      ::_exit(127);
    }
    if (pid_ < 0) return false;
    if (!private_var_log) return true;
    // A child that could not make its view ends at once with 126; one that could goes on
    // to start the program, which then writes its log.
    int status = 0;
    const bool decided = wait_for(
        [&] {
          if (::waitpid(pid_, &status, WNOHANG) == pid_) return true;
          return !read_file(log()).empty();
        },
        std::chrono::seconds(20));
    if (decided && WIFEXITED(status) && WEXITSTATUS(status) == 126) {
      pid_ = 0;
      return false;
    }
    return true;
  }

  // Waits for `pid` to end; its wait status, or none after 30 s.
  static std::optional<int> wait_end(pid_t pid) {
    int status = 0;
    if (!wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30))) return std::nullopt;
    return status;
  }

  // The instance the program relaunched: a process of this program file whose parent is
  // now this test (the subreaper of the tree).
  std::optional<pid_t> find_relaunched() {
    const auto want = stdfs::weakly_canonical(program());
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (stdfs::read_symlink(entry.path() / "exe", ec) != want || ec) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      const auto stat = common::system::read_proc_stat(pid);
      if (!stat || stat->parent != ::getpid()) continue;
      if (pid == pid_) continue;
      relaunched_ = pid;
      return pid;
    }
    return std::nullopt;
  }

 private:
  stdfs::path root_;
  pid_t pid_ = 0;
  std::optional<pid_t> relaunched_;
};

// The "Cookie: ..." header of an administrator's session, once the server lets one in.
std::string admin_session(std::uint16_t port) {
  std::string cookie;
  wait_for(
      [&] {
        auto r = request(port, "POST", "/api/auth/login", {"Content-Type: application/json"},
                         std::string(R"({"username":"admin","password":")") + kAdminPassword + "\"}");
        if (r.body.find(R"("status":"success")") == std::string::npos) return false;
        cookie = "Cookie: " + cookie_of(r);
        return true;
      },
      std::chrono::seconds(20));
  return cookie;
}

std::optional<std::uint16_t> wait_port(const stdfs::path& log) {
  std::optional<std::uint16_t> port;
  wait_for([&] { return (port = listening_port(log)).has_value(); }, std::chrono::seconds(30));
  return port;
}

TEST(AppPowerRoutes, QuitEndsTheProcessAboutASecondAfterItsReply) {
  Instrument app;
  ASSERT_TRUE(app.start(false));
  const auto port = wait_port(app.log());
  ASSERT_TRUE(port) << read_file(app.log());
  const auto admin = admin_session(*port);
  ASSERT_FALSE(admin.empty()) << read_file(app.log());

  auto refused = request(*port, "POST", "/api/system/application/quit");
  EXPECT_EQ(refused.body, R"({"error":{"code":1,"message":"unauthorized"},"status":"error"})") << "no session";

  // Timed from the send: the reply may reach this client late on a loaded machine, the
  // grace is counted from the server's reply, which comes after the send.
  const auto sent = std::chrono::steady_clock::now();
  auto quit = request(*port, "POST", "/api/system/application/quit", {admin});
  EXPECT_EQ(quit.status, 200u);
  EXPECT_EQ(quit.body, R"({"message":"successfully stopped application","status":"success"})");
  const auto status = Instrument::wait_end(app.pid());
  ASSERT_TRUE(status) << "still running: " << read_file(app.log());
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(WIFEXITED(*status)) << read_file(app.log());
  EXPECT_EQ(WEXITSTATUS(*status), 0) << read_file(app.log());
  EXPECT_GE(took, std::chrono::milliseconds(900)) << "the workers get a second's grace";
  EXPECT_NE(read_file(app.log()).find("Exiting manager thread..."), std::string::npos) << read_file(app.log());
}

TEST(AppPowerRoutes, RestartRelaunchesTheProgramWhichServesAgain) {
  // The relaunched instance is the program's grandchild to this test: as the subreaper
  // of the tree, the test becomes its parent when the first instance ends.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Instrument app;
  if (!app.start(true)) GTEST_SKIP() << "a private /var/log needs a mount namespace, which cannot be made here";
  const auto port = wait_port(app.log());
  ASSERT_TRUE(port) << read_file(app.log());
  const auto admin = admin_session(*port);
  ASSERT_FALSE(admin.empty()) << read_file(app.log());

  auto restart = request(*port, "POST", "/api/system/application/restart", {admin});
  EXPECT_EQ(restart.status, 200u);
  EXPECT_EQ(restart.body, R"({"message":"successfully restarted application","status":"success"})");
  // The first instance stops its servers, starts the program again and ends.
  const auto status = Instrument::wait_end(app.pid());
  ASSERT_TRUE(status) << "still running: " << read_file(app.log());
  ASSERT_TRUE(WIFEXITED(*status)) << read_file(app.log());
  EXPECT_EQ(WEXITSTATUS(*status), 0) << read_file(app.log());
  EXPECT_EQ(read_file(app.log()).find("Failed to restart application"), std::string::npos) << read_file(app.log());

  // The new instance writes to the relaunch logs and serves again; the session key is
  // kept, so the administrator is still logged in.
  const auto again = wait_port(app.relaunch_log());
  ASSERT_TRUE(again) << "no relaunched server: " << read_file(app.relaunch_log());
  const auto relaunched = app.find_relaunched();
  ASSERT_TRUE(relaunched) << "no relaunched process";
  auto page = request(*again, "GET", "/api/system", {admin});
  EXPECT_EQ(page.status, 200u) << page.body;
  EXPECT_NE(page.body.find(R"("message":"successfully fetched system settings")"), std::string::npos) << page.body;

  // And it quits like the first would have.
  auto quit = request(*again, "POST", "/api/system/application/quit", {admin});
  EXPECT_EQ(quit.body, R"({"message":"successfully stopped application","status":"success"})");
  const auto second = Instrument::wait_end(*relaunched);
  ASSERT_TRUE(second) << "still running: " << read_file(app.relaunch_log());
  ASSERT_TRUE(WIFEXITED(*second));
  EXPECT_EQ(WEXITSTATUS(*second), 0) << read_file(app.relaunch_log());
}

}  // namespace
}  // namespace app
