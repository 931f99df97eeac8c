// The in-memory background job queue: work that a request hands off and that runs after
// its reply, on one worker thread with a database connection of its own. The only job
// kind so far writes one audit event (kSysLog, payload the LogEvent JSON).
//
// The queue is bounded: a push onto a full or stopped queue is refused and reported to
// the caller, never dropped silently. A job that fails is tried kAttempts times in all,
// then logged at error level with the failure's debug text.
//
// Threads: push() and the handle may be used from any thread; the worker is the only
// one that runs jobs and uses the connection.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/error.hpp"

namespace kt_app_lib::jobs {

inline constexpr std::string_view kSysLog = "sys_log";
inline constexpr int kAttempts = 3;

struct Job {
  std::string kind;
  std::string payload;
};

namespace detail {
struct Shared;
}

// A cheap copy that shares the one queue.
class JobQueueHandle {
 public:
  explicit JobQueueHandle(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
  // Hands the job to the worker and returns at once; Generic error when the queue is
  // full or stopped.
  std::expected<void, error::Error> push(Job job) const;

 private:
  std::shared_ptr<detail::Shared> shared_;
};

// Runs one job on the worker's connection; the failure text is logged.
std::expected<void, std::string> run_job(const Job& job, db::Connection& conn);

class JobQueue {
 public:
  using ConnectionFactory = std::function<std::expected<db::Connection, db::DbErr>()>;

  // Starts the worker. It opens its connection with `connect` when the first job comes
  // (and again after a failure to open it).
  JobQueue(ConnectionFactory connect, std::size_t capacity = 1024);
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;
  // Stops taking jobs, runs those already queued, and joins the worker.
  ~JobQueue();

  JobQueueHandle handle() const { return JobQueueHandle(shared_); }
  // Blocks until every job queued so far has run (tests and orderly shutdown).
  void wait_idle();
  void stop();

 private:
  void run();

  ConnectionFactory connect_;
  std::shared_ptr<detail::Shared> shared_;
  std::thread worker_;
};

}  // namespace kt_app_lib::jobs
