#include "kt_app_lib/jobs/queue.hpp"

#include "kit/log.hpp"
#include "kt_app_lib/db/log_event.hpp"

namespace kt_app_lib::jobs {

namespace detail {
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable wake;  // a job arrived or stop was asked
  std::condition_variable idle;  // the queue ran dry
  std::deque<Job> jobs;
  bool running = false;  // the worker holds a job
  bool stopping = false;
};
}  // namespace detail

namespace {
constexpr std::string_view kTarget = "kt_app_lib::jobs";
}

std::expected<void, error::Error> JobQueueHandle::push(Job job) const {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return std::unexpected(error::Error::generic("job queue stopped"));
    if (shared_->jobs.size() >= shared_->capacity) return std::unexpected(error::Error::generic("job queue full"));
    shared_->jobs.push_back(std::move(job));
  }
  shared_->wake.notify_one();
  return {};
}

std::expected<void, std::string> run_job(const Job& job, db::Connection& conn) {
  if (job.kind == kSysLog) {
    auto event = db::log_event::LogEvent::from_json(job.payload);
    if (!event) return std::unexpected(kit::debug(event.error()));
    auto row = event->log(conn);
    if (!row) return std::unexpected(row.error().debug());
    return {};
  }
  return std::unexpected("unknown job kind " + job.kind);
}

JobQueue::JobQueue(ConnectionFactory connect, std::size_t capacity)
    : connect_(std::move(connect)), shared_(std::make_shared<detail::Shared>(capacity == 0 ? 1 : capacity)) {
  worker_ = std::thread([this] { run(); });
}

JobQueue::~JobQueue() { stop(); }

void JobQueue::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  if (worker_.joinable()) worker_.join();
}

void JobQueue::wait_idle() {
  std::unique_lock lock(shared_->mutex);
  shared_->idle.wait(lock, [&] { return shared_->jobs.empty() && !shared_->running; });
}

void JobQueue::run() {
  std::optional<db::Connection> conn;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(shared_->mutex);
      shared_->wake.wait(lock, [&] { return !shared_->jobs.empty() || shared_->stopping; });
      if (shared_->jobs.empty()) break;  // stopping, and everything queued has run
      job = std::move(shared_->jobs.front());
      shared_->jobs.pop_front();
      shared_->running = true;
    }
    std::string failure;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (!conn) {
        auto opened = connect_();
        if (!opened) {
          failure = kit::debug(opened.error());
          continue;
        }
        conn.emplace(std::move(*opened));
      }
      auto done = run_job(job, *conn);
      if (done) {
        failure.clear();
        break;
      }
      failure = std::move(done.error());
    }
    if (!failure.empty()) kit::log::error(kTarget, "Job {} failed: {}", job.kind, failure);
    {
      std::lock_guard lock(shared_->mutex);
      shared_->running = false;
      if (shared_->jobs.empty()) shared_->idle.notify_all();
    }
  }
  std::lock_guard lock(shared_->mutex);
  shared_->idle.notify_all();
}

}  // namespace kt_app_lib::jobs
