// The in-memory background job queue: work that a request hands off and that runs after
// its reply, on one worker thread with a database connection of its own. The only job
// kind so far writes one audit event (kSysLog, payload the LogEvent JSON); its row
// carries the time the job was queued, not the time it ran.
//
// The queue is bounded: a push onto a full queue waits for room (`push_wait`, 5 s by
// default; a burst of events slows its callers down instead of losing rows), and only
// then, or on a stopped queue, is refused and reported to the caller. A job that fails
// is set aside and retried up to `retries` times, the n-th retry due base × 2^n after the
// failure (2, 4, 8, 16, 32 s by default); other jobs run meanwhile. After the last failed
// retry it is logged at error level with the failure's debug text and its payload, and
// dropped: an event is lost only when the database keeps refusing it.
//
// stop() refuses new jobs and drains: it runs what is queued, and gives each job that
// waits for a retry one last try at once, for at most `drain_limit` (1 s); whatever is
// left then is logged (its number, then each payload) and dropped.
//
// Threads: push() and the handle may be used from any thread, but push() blocks while
// the queue is full: call it from a worker thread, never an I/O thread. The worker is
// the only one that runs jobs and uses the connection.
#pragma once

#include <chrono>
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
#include "kit/time.hpp"
#include "kt_app_lib/error.hpp"

namespace kt_app_lib::jobs {

inline constexpr std::string_view kSysLog = "sys_log";

struct RetryPolicy {
  int retries = 5;
  std::chrono::milliseconds base{1000};  // the n-th retry waits base × 2^n
  std::chrono::milliseconds drain_limit{1000};
  std::chrono::milliseconds push_wait{5000};  // how long a push waits for room
};

struct Job {
  std::string kind;
  std::string payload;
  // When it was queued; push() stamps a job that has none.
  std::optional<kit::time::Instant> queued_at = std::nullopt;
};

namespace detail {
struct Shared;
}

// A cheap copy that shares the one queue.
class JobQueueHandle {
 public:
  explicit JobQueueHandle(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
  // Hands the job to the worker, waiting up to the queue's `push_wait` while it is full
  // (blocking the calling thread); Generic error "job queue full" when it stayed full,
  // "job queue stopped" when it is stopped.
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
  JobQueue(ConnectionFactory connect, std::size_t capacity = 1024, RetryPolicy retry = {});
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;
  // stop().
  ~JobQueue();

  JobQueueHandle handle() const { return JobQueueHandle(shared_); }
  // Blocks until every job queued so far has run or been dropped, retries included.
  void wait_idle();
  // Refuses new jobs, drains (see above) and joins the worker. Idempotent.
  void stop();

 private:
  void run();

  ConnectionFactory connect_;
  RetryPolicy retry_;
  std::shared_ptr<detail::Shared> shared_;
  std::thread worker_;
};

}  // namespace kt_app_lib::jobs
