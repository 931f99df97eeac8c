// Starting a new instance of the program, and the supervisor's record of its threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <expected>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kt_app_lib/server/shutdown.hpp"
#include "kt_app_lib/state.hpp"

namespace app {

// How the new instance is started.
enum class RelaunchMode : unsigned char {
  Backup = 0,   // with "-bu": make the backup program
  Update = 1,   // with "-up": apply the staged update
  Logged = 2,   // no flag; standard output and error to the two log files
};

struct RelaunchTarget {
  std::filesystem::path program;
  RelaunchMode mode;
  // When set: the program to put back in place of `program` (renamed onto its path)
  // and start instead, should `program` not start at all (an update's new program that
  // the system cannot execute; its backup is the old one).
  std::filesystem::path fallback{};
  friend bool operator==(const RelaunchTarget&, const RelaunchTarget&) = default;
};

// Where a logged relaunch writes: fixed for the program, movable for tests.
struct LogPaths {
  std::filesystem::path out = "/var/log/kestrane_app.0.log";
  std::filesystem::path err = "/var/log/kestrane_app.1.log";
};

// Starts the new instance without waiting for it (see common/system/spawn.hpp: it
// inherits the environment, the working directory and standard input, no other
// descriptor of this process, and default signal handling). Logged mode first keeps
// each earlier log as "<log>.1" and starts a fresh log (created 0666 less the umask).
// Returns the failure text: "Failed to open stdout log: ..." or the spawn error.
std::expected<int, std::string> spawn_relaunch(const RelaunchTarget& target, const LogPaths& logs = {});

// spawn_relaunch; when the program itself cannot be started (not a failure to open the
// logs) and the target has a fallback, the fallback replaces the program and is started
// in its place.
std::expected<int, std::string> spawn_or_fall_back(const RelaunchTarget& target, const LogPaths& logs = {});

// spawn_or_fall_back, then ends this process at once: status 0, or 1 after writing
// "Failed to restart application: {error}" to standard error. Never returns.
[[noreturn]] void restart(const RelaunchTarget& target, const LogPaths& logs = {});

// A thread whose end can be polled without blocking; dropping it detaches the thread.
class PollableThread {
 public:
  template <class F>
  explicit PollableThread(F&& body)
      : done_(std::make_shared<std::atomic<bool>>(false)),
        thread_([done = done_, body = std::forward<F>(body)]() mutable {
          body();
          done->store(true, std::memory_order_release);
        }) {}
  PollableThread(PollableThread&&) noexcept = default;
  PollableThread& operator=(PollableThread&&) noexcept = default;
  ~PollableThread() {
    if (thread_.joinable()) thread_.detach();
  }
  bool finished() const { return done_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread thread_;
};

// The supervisor's record: the state, both servers' shutdown slots, the three threads.
struct ManagerData {
  kt_app_lib::AppState state;
  kt_app_lib::server::ServerShutdownHandle http;
  kt_app_lib::server::ServerShutdownHandle ws;
  std::vector<PollableThread> threads;  // hal, HTTP, WebSocket

  // Stops the HTTP server, then the WebSocket server, gracefully; then polls the
  // threads at most 1000 times, 1 ms apart, and drops them without joining.
  boost::asio::awaitable<void> wait();
};

}  // namespace app
