/*
 * Runs queued jobs one after another on a single worker thread, which keeps its own database
 * connection, and retries the ones that fail. A pushed job enters `ready`; the worker takes it
 * from the front, and after a failure it goes to `waiting` until its due time brings it back. Both
 * lists and the flags live in one Shared object, read and changed under its mutex. Stopping
 * refuses new jobs and drains the old ones until a deadline.
 */
#include "kt_app_lib/jobs/queue.hpp"

#include <vector>

#include "kit/log.hpp"
#include "kt_app_lib/db/log_event.hpp"
#include "kt_util/time.hpp"

namespace kt_app_lib::jobs {

using Steady = std::chrono::steady_clock;

namespace detail {
struct Item {
  Job job;
  int retries = 0;    // retries already made
  bool last = false;  // the final try of a drain: no retry after it
  Steady::time_point due{};
};

// Shared by the queue and its handles, which is how a push after the stop still finds the
// `stopping` flag and gets an error.
struct Shared {
  Shared(std::size_t cap, std::chrono::milliseconds wait) : capacity(cap), push_wait(wait) {}
  const std::size_t capacity;
  const std::chrono::milliseconds push_wait;
  std::mutex mutex;
  std::condition_variable wake;  // a job arrived, a retry fell due, or stop was asked
  std::condition_variable idle;  // nothing queued, waiting or running
  std::condition_variable room;  // the worker took a job, or stop was asked
  std::deque<Item> ready;
  std::vector<Item> waiting;  // failed, due again at `due`
  bool running = false;       // the worker holds a job
  bool stopping = false;
  Steady::time_point drain_deadline{};

  // The job in the worker's hands counts too; otherwise wait_idle could return while it is still
  // being run.
  bool empty() const { return ready.empty() && waiting.empty() && !running; }
  // Jobs waiting for a retry take up room, the running one does not: with capacity 2, one ready
  // and one waiting job fill the queue even while a third runs.
  bool full() const { return ready.size() + waiting.size() >= capacity; }
};
}  // namespace detail

namespace {
constexpr std::string_view kTarget = "kt_app_lib::jobs";
}

std::expected<void, error::Error> JobQueueHandle::push(Job job) const {
  // Stamped before the wait for room, so the time is that of the push and not of the moment when
  // space was found.
  if (!job.queued_at) job.queued_at = kt_util::time::now();
  {
    auto& s = *shared_;
    std::unique_lock lock(s.mutex);
    // Blocks the caller for at most push_wait. The two tests below then tell a stop from a queue
    // that remained full.
    s.room.wait_for(lock, s.push_wait, [&] { return s.stopping || !s.full(); });
    if (s.stopping) return std::unexpected(error::Error::generic("job queue stopped"));
    if (s.full()) return std::unexpected(error::Error::generic("job queue full"));
    s.ready.push_back(detail::Item{std::move(job)});
  }
  shared_->wake.notify_one();
  return {};
}

std::expected<void, std::string> run_job(const Job& job, db::Connection& conn) {
  if (job.kind == kSysLog) {
    auto event = db::log_event::LogEvent::from_json(job.payload);
    if (!event) return std::unexpected(kit::debug(event.error()));
    // Uses the time of queueing, so a row written after retries still carries the original time.
    auto row = job.queued_at ? event->log(conn, *job.queued_at) : event->log(conn);
    if (!row) return std::unexpected(row.error().debug());
    return {};
  }
  return std::unexpected("unknown job kind " + job.kind);
}

// A capacity of 0 becomes 1, because full() would otherwise hold for an empty queue. The thread
// starts in the body, once the members that run() reads are set.
JobQueue::JobQueue(ConnectionFactory connect, std::size_t capacity, RetryPolicy retry)
    : connect_(std::move(connect)),
      retry_(retry),
      shared_(std::make_shared<detail::Shared>(capacity == 0 ? 1 : capacity, retry.push_wait)) {
  worker_ = std::thread([this] { run(); });
}

JobQueue::~JobQueue() { stop(); }

void JobQueue::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    // Only the first call sets the deadline, so a repeated stop, such as the destructor's, does
    // not extend the drain.
    if (!shared_->stopping) {
      shared_->stopping = true;
      shared_->drain_deadline = Steady::now() + retry_.drain_limit;
    }
  }
  shared_->wake.notify_all();
  shared_->room.notify_all();
  if (worker_.joinable()) worker_.join();
}

// Waits for pending retries as well, so it can last through their delays.
void JobQueue::wait_idle() {
  std::unique_lock lock(shared_->mutex);
  shared_->idle.wait(lock, [&] { return shared_->empty(); });
}

void JobQueue::run() {
  auto& s = *shared_;
  std::optional<db::Connection> conn;
  for (;;) {
    detail::Item item;
    {
      std::unique_lock lock(s.mutex);
      for (;;) {
        if (!s.ready.empty()) break;
        if (s.stopping) {
          if (s.waiting.empty()) break;
          // Draining: each job that waits for a retry gets its last try now.
          for (auto& w : s.waiting) {
            w.last = true;
            s.ready.push_back(std::move(w));
          }
          s.waiting.clear();
          continue;
        }
        if (s.waiting.empty()) {
          s.wake.wait(lock);
          continue;
        }
        auto first = std::min_element(s.waiting.begin(), s.waiting.end(),
                                      [](const auto& a, const auto& b) { return a.due < b.due; });
        // Moves one due job per pass and goes round again, so the job is taken from `ready` like a
        // new one.
        if (first->due <= Steady::now()) {
          s.ready.push_back(std::move(*first));
          s.waiting.erase(first);
          continue;
        }
        // A new job or a stop can end this wait early, which is why the loop looks at everything
        // again.
        s.wake.wait_until(lock, first->due);
      }
      if (s.ready.empty()) break;  // stopping, and nothing is left
      // Checked between jobs only: one that has started is not interrupted, even if it runs past
      // the deadline.
      if (s.stopping && Steady::now() >= s.drain_deadline) {
        kit::log::error(kTarget, "Job queue stopped: {} jobs not run", s.ready.size());
        for (const auto& left : s.ready) kit::log::error(kTarget, "Job {} not run: {}", left.job.kind, left.job.payload);
        s.ready.clear();
        break;
      }
      item = std::move(s.ready.front());
      s.ready.pop_front();
      // Set under the same lock as the removal, so no one sees the queue as empty between the two.
      s.running = true;
    }
    shared_->room.notify_one();

    std::string failure;
    if (!conn) {
      if (auto opened = connect_(); opened) conn.emplace(std::move(*opened));
      else failure = kit::debug(opened.error());
    }
    if (conn) {
      if (auto done = run_job(item.job, *conn); !done) failure = std::move(done.error());
    }

    std::lock_guard lock(s.mutex);
    s.running = false;
    if (!failure.empty()) {
      // A connection that failed once is opened afresh for the next try.
      conn.reset();
      if (!item.last && !s.stopping && item.retries < retry_.retries) {
        ++item.retries;
        // The delay doubles with each retry: with a base of 100 ms and 3 retries, the waits are
        // 200, 400 and 800 ms, and a fourth failure loses the job.
        item.due = Steady::now() + retry_.base * (1LL << item.retries);
        s.waiting.push_back(std::move(item));
      } else if (!item.last && s.stopping) {
        // A job that fails during the drain goes back at once for one last try, without a delay.
        item.last = true;
        s.ready.push_back(std::move(item));
      } else {
        kit::log::error(kTarget, "Job {} failed: {}; lost: {}", item.job.kind, failure, item.job.payload);
      }
    }
    // Tested after a failed job is put back, so a pending retry does not pass for idle.
    if (s.empty()) s.idle.notify_all();
  }
  std::lock_guard lock(s.mutex);
  s.ready.clear();
  s.waiting.clear();
  s.running = false;
  s.idle.notify_all();
}

}  // namespace kt_app_lib::jobs
