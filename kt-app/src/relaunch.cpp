#include "kt_app/relaunch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "kit/log.hpp"

extern char** environ;

namespace app {

void close_on_exec_all() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

namespace {

// Opens a log for appending and cuts it to the size limit.
std::expected<int, std::string> open_log(const std::filesystem::path& path, const char* which) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::string("Failed to open ") + which + " log: " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 ||
      (static_cast<std::uintmax_t>(st.st_size) > kLogSizeLimit && ::ftruncate(fd, kLogSizeLimit) != 0)) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::string("Failed to truncate ") + which + " log: " + std::strerror(err));
  }
  return fd;
}

}  // namespace

std::expected<int, std::string> spawn_relaunch(const RelaunchTarget& target, const LogPaths& logs) {
  close_on_exec_all();
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  if (const int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(std::string(std::strerror(rc)));
  }
  int out = -1, err = -1;
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  };

  // The new program starts with default signal handling and nothing blocked.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args{target.program.string()};
  if (target.mode == RelaunchMode::Backup) args.emplace_back("-bu");
  if (target.mode == RelaunchMode::Update) args.emplace_back("-up");
  if (target.mode == RelaunchMode::Logged) {
    auto o = open_log(logs.out, "stdout");
    if (!o) {
      cleanup();
      return std::unexpected(o.error());
    }
    out = *o;
    auto e = open_log(logs.err, "stderr");
    if (!e) {
      cleanup();
      return std::unexpected(e.error());
    }
    err = *e;
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, target.program.c_str(), &actions, &attr, argv.data(), environ);
  cleanup();
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  return static_cast<int>(pid);
}

void restart(const RelaunchTarget& target, const LogPaths& logs) {
  auto spawned = spawn_relaunch(target, logs);
  if (!spawned) {
    const std::string line = "Failed to restart application: " + spawned.error() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(1);
  }
  ::_exit(0);
}

boost::asio::awaitable<void> ManagerData::wait() {
  kit::log::info("app", "Stopping all threads...");
  co_await http.shutdown();
  co_await ws.shutdown();
  std::vector<PollableThread> list = std::move(threads);
  threads.clear();
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < 1000; ++i) {
    bool all = true;
    for (const auto& t : list) all = all && t.finished();
    if (all) break;
    tick.expires_after(std::chrono::milliseconds(1));
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
  kit::log::info("app", "All threads stopped...");
}

}  // namespace app
