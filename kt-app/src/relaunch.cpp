/*
 * Starts the program that replaces this process, and stops the process's threads beforehand when
 * asked. The target's mode decides the arguments and whether output goes to fresh log files. If
 * the program itself cannot be started and a fallback is given, the fallback is renamed into its
 * place and started instead. restart() wraps this and ends the process whatever the outcome, so
 * anything that must finish first, such as ManagerData::wait(), has to run before it.
 */
#include "kt_app/relaunch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fs/fd.hpp"
#include "common/system/spawn.hpp"
#include "kit/log.hpp"

namespace app {

namespace {

// Keeps the previous run's output as "<log>.1" (one generation; a missing log is
// fine) and opens a fresh log for the new run, so the newest output is never the part
// that is cut away. A failed rotation only costs the old output: the open below
// truncates the file instead and reports its own failure.
std::expected<common::fs::UniqueFd, std::string> open_log(const std::filesystem::path& path, const char* which) {
  // Appends to the whole name, so "out.log" becomes "out.log.1" and keeps its extension.
  std::filesystem::path rotated = path;
  rotated += ".1";
  (void)::rename(path.c_str(), rotated.c_str());
  // Close-on-exec keeps this descriptor itself from leaking into the new program, which gets its
  // output through the spawn request instead.
  common::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(std::string("Failed to open ") + which + " log: " + std::strerror(errno));
  return fd;
}

}  // namespace

namespace {

// Why a relaunch started nothing, and whether the program itself was at fault.
struct SpawnFailure {
  std::string text;
  // Stays false for log failures, where swapping in another program would not help; set to true
  // only when the spawn fails.
  bool program = false;
};

std::expected<int, SpawnFailure> spawn_target(const RelaunchTarget& target, const LogPaths& logs) {
  common::system::SpawnRequest request{.argv = {target.program.string()}};
  if (target.mode == RelaunchMode::Backup) request.argv.emplace_back("-bu");
  if (target.mode == RelaunchMode::Update) request.argv.emplace_back("-up");
  // Declared outside the block so that the descriptors are still open when the process is spawned;
  // they close on return.
  common::fs::UniqueFd out, err;
  if (target.mode == RelaunchMode::Logged) {
    auto o = open_log(logs.out, "stdout");
    if (!o) return std::unexpected(SpawnFailure{o.error()});
    out = std::move(*o);
    auto e = open_log(logs.err, "stderr");
    if (!e) return std::unexpected(SpawnFailure{e.error()});
    err = std::move(*e);
    request.stdout_fd = out.get();
    request.stderr_fd = err.get();
  }
  auto pid = common::system::spawn_process(request);
  if (!pid) return std::unexpected(SpawnFailure{pid.error().to_string(), true});
  return static_cast<int>(*pid);
}

}  // namespace

std::expected<int, std::string> spawn_relaunch(const RelaunchTarget& target, const LogPaths& logs) {
  auto pid = spawn_target(target, logs);
  if (!pid) return std::unexpected(std::move(pid.error().text));
  return *pid;
}

std::expected<int, std::string> spawn_or_fall_back(const RelaunchTarget& target, const LogPaths& logs) {
  auto pid = spawn_target(target, logs);
  if (pid) return *pid;
  // Falling back needs both a failure of the program and a fallback path; a log that cannot be
  // opened is reported as it is.
  if (!pid.error().program || target.fallback.empty()) return std::unexpected(std::move(pid.error().text));
  kit::log::error("app", "Cannot start {}: {}; putting {} back in its place", target.program.string(),
                  pid.error().text, target.fallback.string());
  // The rename replaces the failed program and uses up the backup's name.
  if (::rename(target.fallback.c_str(), target.program.c_str()) != 0)
    return std::unexpected(pid.error().text + "; cannot put the backup back: " + std::strerror(errno));
  // The new target carries no fallback, so a second failure is returned rather than tried again.
  return spawn_relaunch(RelaunchTarget{target.program, target.mode}, logs);
}

// Never returns. It leaves through _exit, which runs no destructors and flushes no stdio buffers,
// so the failure text is written straight to the descriptor.
void restart(const RelaunchTarget& target, const LogPaths& logs) {
  auto spawned = spawn_or_fall_back(target, logs);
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
  // The list is taken out first, so the polling works on a local vector while the coroutine is
  // suspended.
  std::vector<PollableThread> list = std::move(threads);
  threads.clear();
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  // Polls up to 1000 times with 1 ms between, so the wait is bounded at roughly a second plus
  // timer delay, and a thread that never finishes cannot block a restart.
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
