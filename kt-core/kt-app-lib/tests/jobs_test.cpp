// The audit job queue over a real database file: rows stamped when queued, retries with
// back-off, and the drain on stop.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "db_fixture.hpp"
#include "kit/log.hpp"
#include "kt_app_lib/db/log_event.hpp"
#include "kt_app_lib/handlers/response.hpp"
#include "kt_app_lib/jobs/queue.hpp"

namespace kt_app_lib::testing {
namespace {

using namespace db::log_event;
using namespace std::chrono_literals;

// Five retries after the first run, a back-off starting from 1 ms and up to one second for the
// drain on stop. The fourth field, the wait for room in a full queue, keeps its default.
constexpr jobs::RetryPolicy kFast{5, 1ms, 1000ms};

// A connection factory that holds the worker until released and can fail its first
// `failures` calls.
struct Gate {
  std::promise<void> open;
  // Initialised from the promise, so it must stay declared after it. One set_value() opens the
  // gate for good: later calls find the future ready and pass straight through.
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> failures{0};
  std::atomic<int> calls{0};
  std::atomic<int> entered{0};  // calls that reached the gate
};

// Tests declare the Gate before the queue because the factory keeps a reference to it; the queue
// is then destroyed first.
class Jobs : public DbTest {
 protected:
  Jobs() { exec("INSERT INTO user (id, username, role, locked) VALUES (7, 'ann', 1, 0)"); }
  jobs::JobQueue::ConnectionFactory factory(Gate& gate) {
    return [this, &gate]() -> std::expected<db::Connection, db::DbErr> {
      // Counted before the wait, so a test can see that the worker has a job in hand while calls
      // is still 0.
      ++gate.entered;
      gate.opened.wait();
      // The old count is compared: with failures = 3, calls 0, 1 and 2 fail and the fourth one
      // connects.
      if (gate.calls++ < gate.failures) return std::unexpected(db::DbErr::conn("down"));
      return db::Connection::open(db_path);
    };
  }
  // Takes the path of a handler's response, so the event gets its time here, on the caller's
  // thread, and not when the worker writes it.
  std::expected<void, error::Error> queue(const jobs::JobQueue& q, UserLogEventType kind) {
    handlers::HandlerResponse r;
    r.push_user_log_event({7, kind, std::nullopt});
    return r.queue_log_events(q.handle());
  }
  // Whether the queue refuses as stopped; the queues here are full (capacity 3), so a
  // probe is never taken.
  bool stopping(const jobs::JobQueue& q) {
    auto pushed = q.handle().push(jobs::Job{std::string(jobs::kSysLog), "{}"});
    // The text is compared because a full queue refuses too, with "job queue full", and that must
    // not count as stopped.
    return !pushed && pushed.error().debug() == R"(Generic("job queue stopped"))";
  }
  // Holds the worker on a first job, then fills the queue (capacity 3) so that the
  // stopping() probe is never taken.
  void hold_and_fill(Gate& gate, const jobs::JobQueue& q) {
    ASSERT_TRUE(queue(q, UserLogEventType::ChangedPassword));
    // The worker must have taken the first job out before the rest go in. Otherwise four jobs
    // would compete for three places and the last push would have to wait for room.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (gate.entered == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Leaves four accepted events: one in the worker's hand and three waiting, which is the whole
    // capacity.
    for (auto kind : {UserLogEventType::ChangedRole, UserLogEventType::AccountLocked, UserLogEventType::Logout})
      ASSERT_TRUE(queue(q, kind));
  }
  std::int64_t rows() { return scalar("SELECT count(*) FROM log_event"); }
};

TEST_F(Jobs, RowCarriesTheTimeItWasQueued) {
  Gate gate;
  jobs::JobQueue q(factory(gate), 16, kFast);
  ASSERT_TRUE(queue(q, UserLogEventType::ChangedPassword));
  // The gate is still shut, so the write surely comes after this. A row stamped at writing would
  // read 09:30:05 instead of 09:30:00.
  clock.advance(5000);  // the job runs later
  gate.open.set_value();
  q.wait_idle();
  EXPECT_EQ(text("SELECT timestamp FROM log_event"), "2024-03-01T09:30:00+00:00");
}

TEST_F(Jobs, FailedJobsAreRetriedWithBackOff) {
  Gate gate;
  gate.failures = 3;
  // Opened before the queue exists, so the worker is never held and the outcome depends on the
  // failure count alone.
  gate.open.set_value();
  jobs::JobQueue q(factory(gate), 16, kFast);
  ASSERT_TRUE(queue(q, UserLogEventType::ChangedPassword));
  q.wait_idle();
  EXPECT_EQ(rows(), 1) << "written on the fourth try";
  EXPECT_EQ(gate.calls, 4);
}

TEST_F(Jobs, JobIsDroppedAfterTheLastRetry) {
  Gate gate;
  gate.failures = 100;
  gate.open.set_value();
  std::vector<std::string> errors;
  std::mutex m;
  // Records can come from the worker's thread, hence the mutex. The queue lives in an inner block
  // so that it is gone before the capture is removed and the list is read.
  kit::log::set_capture([&](const kit::log::Record& r) {
    std::lock_guard lock(m);
    if (r.level == kit::log::Level::Error) errors.emplace_back(r.message);
  });
  {
    jobs::JobQueue q(factory(gate), 16, kFast);
    ASSERT_TRUE(queue(q, UserLogEventType::ChangedPassword));
    q.wait_idle();
    // 1 + 5 = 6 calls, far below the 100 set to fail, so no try can succeed.
    EXPECT_EQ(gate.calls, 6) << "the first run and five retries";
  }
  kit::log::set_capture({});
  EXPECT_EQ(rows(), 0);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Job sys_log failed: ")) << errors[0];
  const std::string content = LogEvent(UserLogEvent{7, UserLogEventType::ChangedPassword, std::nullopt}).to_json();
  EXPECT_TRUE(errors[0].ends_with("; lost: " + content)) << "the lost event's content: " << errors[0];
}

TEST_F(Jobs, AFullQueueHoldsTheCallerUntilThereIsRoomAndLosesNothing) {
  Gate gate;
  // With the worker held, one job is in hand and two fill the queue, so the fourth of the ten
  // pushes blocks. The default wait for room has to outlast the 300 ms check below.
  jobs::JobQueue q(factory(gate), 2, kFast);
  constexpr int kEvents = 10;
  // Pushing needs its own thread: this one must stay free to open the gate while the pusher is
  // blocked.
  auto pusher = std::async(std::launch::async, [&] {
    int refused = 0;
    for (int i = 0; i < kEvents; ++i) refused += queue(q, UserLogEventType::ChangedRole) ? 0 : 1;
    return refused;
  });
  // The worker is held, so the pusher must still be waiting for room.
  EXPECT_EQ(pusher.wait_for(300ms), std::future_status::timeout) << "a full queue makes the caller wait";
  gate.open.set_value();
  // Joining the pusher comes before wait_idle(), since the queue could be idle for a moment
  // between two pushes.
  EXPECT_EQ(pusher.get(), 0) << "no event refused";
  q.wait_idle();
  EXPECT_EQ(rows(), kEvents) << "every event written";
}

TEST_F(Jobs, AQueueThatStaysFullRefusesAfterItsWaitAndLogsTheEvents) {
  Gate gate;
  std::vector<std::string> errors;
  std::mutex m;
  kit::log::set_capture([&](const kit::log::Record& r) {
    std::lock_guard lock(m);
    if (r.level == kit::log::Level::Error) errors.emplace_back(r.message);
  });
  {
    // The fourth field limits the wait for room to 50 ms, so the push is refused while the gate is
    // still shut.
    jobs::JobQueue q(factory(gate), 3, jobs::RetryPolicy{5, 1ms, 1000ms, 50ms});
    hold_and_fill(gate, q);
    handlers::HandlerResponse r;
    r.push_user_log_event({7, UserLogEventType::Logout, std::nullopt});
    const auto started = std::chrono::steady_clock::now();
    auto queued = r.queue_log_events(q.handle());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms) << "it waited for room first";
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().debug(), R"(Generic("job queue full"))");
    // Opened inside the block, so that the held worker can go on and finish its four jobs when the
    // queue is destroyed.
    gate.open.set_value();
  }
  kit::log::set_capture({});
  const std::string content = LogEvent(UserLogEvent{7, UserLogEventType::Logout, std::nullopt}).to_json();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], R"(Audit event not queued (Generic("job queue full")): )" + content);
}

TEST_F(Jobs, OtherJobsRunWhileOneWaitsForItsRetry) {
  Gate gate;
  // The first connection fails, which hits ChangedPassword; the second, for ChangedRole, succeeds.
  gate.failures = 1;
  gate.open.set_value();
  jobs::JobQueue q(factory(gate), 16, jobs::RetryPolicy{5, 3600s, 1000ms});
  ASSERT_TRUE(queue(q, UserLogEventType::ChangedPassword));  // fails, due again in two hours
  ASSERT_TRUE(queue(q, UserLogEventType::ChangedRole));
  // Polls for the row because wait_idle() also waits for pending retries, and this one is not due
  // within the test's time.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (rows() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(text("SELECT event FROM log_event"), "changed role");
  q.stop();  // the waiting job gets its last try in the drain
  EXPECT_EQ(rows(), 2);
}

TEST_F(Jobs, StopDrainsWhatIsQueued) {
  Gate gate;
  jobs::JobQueue q(factory(gate), 3, kFast);
  hold_and_fill(gate, q);
  // stop() does not return while the worker is held, so it runs on another thread.
  auto stopped = std::async(std::launch::async, [&] { q.stop(); });
  // The gate stays shut until the stop has taken effect. Opened earlier, the worker could empty
  // the queue before the stop and the drain would go untested.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!stopping(q) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  gate.open.set_value();
  stopped.get();
  EXPECT_EQ(rows(), 4) << "nothing queued before the stop is lost";
}

TEST_F(Jobs, DrainEndsAtItsLimit) {
  Gate gate;
  std::vector<std::string> errors;
  std::mutex m;
  kit::log::set_capture([&](const kit::log::Record& r) {
    std::lock_guard lock(m);
    if (r.level == kit::log::Level::Error) errors.emplace_back(r.message);
  });
  {
    // A drain limit of 0 ms is used up as soon as the stop begins, so the three waiting jobs are
    // given up.
    jobs::JobQueue q(factory(gate), 3, jobs::RetryPolicy{5, 1ms, 0ms});
    hold_and_fill(gate, q);
    auto stopped = std::async(std::launch::async, [&] { q.stop(); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!stopping(q) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    gate.open.set_value();  // the job in hand finishes; the drain time is already up
    stopped.get();
  }
  kit::log::set_capture({});
  // Of four events, the one in hand is written and three are dropped, which gives one summary line
  // and three content lines in the log.
  EXPECT_EQ(rows(), 1);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "Job queue stopped: 3 jobs not run");
  for (std::size_t i = 1; i < errors.size(); ++i)
    EXPECT_TRUE(errors[i].starts_with("Job sys_log not run: {")) << "each dropped job's content: " << errors[i];
}

}  // namespace
}  // namespace kt_app_lib::testing
