#include "kt_bg/bg/worker.hpp"

#include <sys/prctl.h>

#include <array>
#include <atomic>
#include <exception>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/system/spawn.hpp"
#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kt_app_lib/db/app_settings.hpp"
#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/db/secrets.hpp"
#include "kt_app_lib/db/user.hpp"
#include "kt_app_lib/state/time_server.hpp"
#include "kt_events/broadcast_asio.hpp"
#include "src/strand.hpp"
#include "src/log_targets.hpp"

// GCC 12 inlines Asio's coroutine frame allocator (aligned_alloc in its recycling cache)
// into this large coroutine and then takes the frame's matching operator delete for a
// mismatch; the pair is Asio's own and correct.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kt_bg::bg {

namespace asio = boost::asio;
namespace events = kt_events::events;
namespace db = kt_app_lib::db;
namespace datetime = kt_app_lib::state::app::datetime;
using namespace asio::experimental::awaitable_operators;

namespace {


// A periodic tick anchored to its creation: due at start, then at every multiple of the
// period; firing moves it one period on, so overdue ticks fire back to back.
class Tick {
 public:
  Tick(Instant start, Duration period) : next_(start), period_(period) {}
  bool due(Instant now) const { return now >= next_; }
  void fire() { next_ += period_; }
  Instant next() const { return next_; }

 private:
  Instant next_;
  Duration period_;
};

// The worker's database connection. It lives on the database thread: every use is a job
// posted there, so jobs run one at a time, in order, and never on the hal thread.
struct Database {
  explicit Database(std::string url) : url(std::move(url)) {}
  const std::string url;
  std::optional<db::Connection> conn;  // touched only on the database thread
};

// Opens the worker's connection unless it is open already.
std::optional<kt_entity::DbErr> ensure_open(Database& database) {
  if (database.conn) return std::nullopt;
  auto conn = db::Connection::connect(database.url);
  if (!conn) return std::move(conn.error());
  database.conn.emplace(std::move(*conn));
  return std::nullopt;
}

void write_events(Database& database, const std::vector<db::log_event::LogEvent>& events) {
  if (!database.conn) {
    if (!events.empty()) kit::log::error(kTarget, "Error monitor_recipe: {}", "no database connection");
    return;
  }
  for (const auto& event : events) {
    if (auto stored = event.log(*database.conn); !stored) {
      kit::log::error(kTarget, "Error monitor_recipe: {}", stored.error().debug());
      return;  // the rest of this pass's events are dropped
    }
  }
}

// Runs `job` on the database thread and resumes the awaiting coroutine on its own
// executor with the job's result. (Takes the job by reference, not as a temporary: GCC 12
// may destroy temporaries of a co_await operand twice.)
template <class Job>
auto on_db_thread(asio::thread_pool& pool, Job& job) {
  using Result = std::invoke_result_t<Job&>;
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [&pool, &job](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [&job, handler = std::move(handler), work = std::move(work)]() mutable {
          Result result = job();
          auto executor = work.get_executor();
          asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

// The time-server pass of the 60 s tick: when a sync is due and the settings row names a
// server, asks it for the time and sets the clock. The worker's loop waits here; the
// exchange is bounded by `ping.timeout`, so the other duties are held up for that long
// at most. Blocking steps (the settings row, `date`, the audit event) run on the
// database thread.
asio::awaitable<void> sync_time(kt_app_lib::AppStateInner& state, TimeSource& time, asio::thread_pool& db_thread,
                                Database& database, const datetime::PingOptions& ping) {
  if (!state.should_ping_time_server(time.now())) co_return;
  // Over the worker's own connection: with no server configured the sync stays due, and
  // this runs every minute.
  auto read_settings = [&database]() -> std::expected<std::optional<db::app_settings::Model>, kt_app_lib::error::Error> {
    if (auto failed = ensure_open(database)) return std::unexpected(kt_app_lib::error::Error(std::move(*failed)));
    auto row = db::app_settings::get_app_settings_from_db(*database.conn);
    if (!row) return std::unexpected(kt_app_lib::error::Error(std::move(row.error())));
    return std::move(*row);
  };
  auto row = co_await on_db_thread(db_thread, read_settings);
  if (!row) {
    kit::log::error(kTarget, "Error app_settings: {}", row.error().debug());
    co_return;
  }
  if (!*row || !(*row)->time_sync_address) co_return;
  const std::string address = *(*row)->time_sync_address;

  kit::log::debug(kTarget, "Pinging time server: {}", address);
  std::optional<datetime::PingAnswer> answer;
  try {
    answer = co_await datetime::ping_time_server(address, ping);
  } catch (const std::exception&) {
    // The exchange ended without an answer; handled below.
  }
  if (!answer) {
    kit::log::error(kTarget, "Communication error with the task pinging the time server.");
    state.record_time_sync_try(time.now());
    co_return;
  }
  if (!*answer) {
    kit::log::error(kTarget, "Error pinging time server: {}", answer->error());
    state.record_time_sync_try(time.now());
    co_return;
  }
  const auto now = time.now();
  auto set_clock = [&state, &answer, now] { return state.record_time_sync_update(**answer, now); };
  auto set = co_await on_db_thread(db_thread, set_clock);
  if (!set) {
    kit::log::error(kTarget, "Error record_time_sync_update: {}", set.error().to_string());
    co_return;
  }
  kit::log::debug(kTarget, "Datetime received: {}", state.time_sync_debug());
  auto log_sync = [&database]() -> std::optional<std::string> {
    // The first tick may come before the worker's own open: open it here then.
    if (auto failed = ensure_open(database)) return failed->to_string();
    const db::log_event::SystemLogEvent event{db::log_event::SystemLogEventType::TimeSyncedFromServer, std::nullopt};
    if (auto stored = event.log(*database.conn); !stored) return stored.error().to_string();
    return std::nullopt;
  };
  if (auto failed = co_await on_db_thread(db_thread, log_sync))
    kit::log::error(kTarget, "Error log_time_server_sync: {}", *failed);
}

// The heap's policy and the allocator it looks at, used on the database thread only.
// `pending` is set while a look is queued there, so a busy thread gets one at a time.
struct HeapKeeper {
  explicit HeapKeeper(std::shared_ptr<kit::heap::Heap> h) : heap(std::move(h)), policy(*heap) {}
  std::shared_ptr<kit::heap::Heap> heap;
  kit::heap::GiveBack policy;
  std::atomic<bool> pending{false};
};

void give_back_heap(HeapKeeper& keeper) {
  const auto pass = keeper.policy.pass();
  keeper.pending.store(false, std::memory_order_release);
  if (!pass.released) return;
  const auto mib = [](std::size_t bytes) { return static_cast<unsigned long long>(bytes >> 20); };
  kit::log::debug(kTarget, "Gave freed memory back: resident {} MB, before {} MB", mib(pass.resident_after),
                  mib(pass.resident_before));
}

// A recipe's processes that outlive their parent come to this program when it is a child
// subreaper (the process entry makes it one), and the ended ones are reaped here, on the
// monitor's tick, beside the recipe children the monitor reaps itself. Never the ones
// spawn_process started: their owners wait for them. Without the subreaper role no orphan
// is ever adopted, and nothing is looked for (tests run workers in processes whose own
// children are waited for elsewhere).
void reap_orphans() {
  int subreaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) != 0 || subreaper == 0) return;
  (void)common::system::reap_adopted_orphans();
}

}  // namespace

BgWorker::BgWorker(kt_app_lib::AppState state, BgOptions options)
    : state_(std::move(state)), options_(std::move(options)) {}

asio::awaitable<void> BgWorker::run(events::Sender bus) { return kt_bg::detail::on_own_strand(serve(std::move(bus))); }

asio::awaitable<void> BgWorker::serve(events::Sender bus) {
  kit::log::info(kTarget, "BgWorker worker starting...");
  auto rx = events::GlobalChannels::subscribe(bus).rx;
  auto& time = *options_.time;
  const Instant start = time.now();
  enum Branch : std::size_t {
    kBus, kStoredParams, kRecipeMonitor, kHeap, kRecordableLimits, kTimeServer, kDatabase, kBranches
  };
  std::array<std::optional<Tick>, kBranches> ticks;
  ticks[kStoredParams].emplace(start, kStoredParamsPeriod);
  ticks[kRecipeMonitor].emplace(start, kRecipeMonitorPeriod);
  ticks[kHeap].emplace(start, kHeapPeriod);
  ticks[kRecordableLimits].emplace(start, kRecordableLimitsPeriod);
  ticks[kTimeServer].emplace(start, kTimeServerPeriod);
  // The database branch is a one-shot deadline, armed while the connection is not open.
  std::optional<Instant> open_at = start;
  Duration retry = kDatabaseRetryFirst;
  bool started = false;

  const auto& settings = state_->settings();
  asio::thread_pool db_thread(1);
  auto database = std::make_shared<Database>(settings.database_url());
  const db::Secrets secrets(settings.database_path().parent_path());
  auto heap = std::make_shared<HeapKeeper>(options_.heap);

  std::mt19937 rng{std::random_device{}()};
  bool disk_reserve_reached = false;
  bool running = true;
  while (running) {
    const Instant now = time.now();
    const std::size_t first = rng() % kBranches;
    std::optional<std::size_t> ready;
    std::shared_ptr<const events::GlobalEvent> event;
    for (std::size_t i = 0; i < kBranches && !ready; ++i) {
      const std::size_t b = (first + i) % kBranches;
      if (b == kBus) {
        auto got = rx.try_recv();
        if (got) {
          event = std::move(*got);
          ready = b;
        } else if (got.error().is<kt_events::broadcast::Lagged>()) {
          kit::log::error(kTarget, "Error {}", kit::debug(got.error()));
          ready = b;
        } else if (got.error().is<kt_events::broadcast::Closed>()) {
          running = false;  // the bus is gone: nobody can stop us any more
          ready = b;
        }
      } else if (b == kDatabase) {
        if (open_at && now >= *open_at) ready = b;
      } else if (ticks[b]->due(now)) {
        ticks[b]->fire();
        ready = b;
      }
    }
    if (!ready) {
      Instant wake = Instant::max();
      for (const auto& t : ticks)
        if (t && t->next() < wake) wake = t->next();
      if (open_at && *open_at < wake) wake = *open_at;
      // Neither wait takes anything; the next pass sees what woke it.
      co_await (kt_events::broadcast::wait_ready(rx) || time.sleep_until(wake));
      continue;
    }
    if (*ready == kDatabase) {
      auto open = [&database]() -> std::optional<std::string> {
        if (auto failed = ensure_open(*database)) return failed->to_string();
        return std::nullopt;
      };
      auto opened = co_await on_db_thread(db_thread, open);
      if (opened) {
        kit::log::error(kTarget, "Unable to connect to database! {} (next try in {} s)", *opened,
                        std::chrono::duration_cast<std::chrono::seconds>(retry).count());
        open_at = time.now() + retry;
        retry = std::min<Duration>(retry * 2, kDatabaseRetryMax);
        continue;
      }
      open_at.reset();
      if (!started) {
        started = true;
        // Not awaited: the ticks go on while the accounts are made. The process start
        // holds its servers back until they are.
        asio::post(db_thread, [database, secrets, state = state_] {
          db::on_start(*database->conn, secrets);
          state->start_duties_over();
        });
      }
      continue;
    }
    switch (*ready) {
      case kBus:
        if (!event) break;
        if (event->is<events::Shutdown>()) {
          state_->shutdown();
          kit::log::info(kTarget, "BgWorker worker shutting down...");
          running = false;
        } else if (const auto* clear = event->get_if<events::ClearDeviceRecordables>()) {
          clear_device_recordables(*state_, clear->value);
        } else if (const auto* clear_user = event->get_if<events::ClearUserRecordables>()) {
          clear_user_recordables(*state_, clear_user->value);
        }
        break;
      case kStoredParams: store_params(*state_); break;
      case kRecipeMonitor: {
        // The reserve first: a run it ends is then found failed, with the reserve's line
        // last in its standard error.
        auto found = keep_disk_reserve(*state_, disk_reserve_reached);
        auto monitored = monitor_recipes(*state_);
        found.insert(found.end(), std::make_move_iterator(monitored.begin()), std::make_move_iterator(monitored.end()));
        reap_orphans();
        // Off this strand: a folder holds whatever its recipe left there.
        asio::post(db_thread, [] { (void)common::system::remove_ended_run_folders(); });
        if (!found.empty())
          asio::post(db_thread, [database, found = std::move(found)] { write_events(*database, found); });
        break;
      }
      case kHeap:
        if (!heap->pending.exchange(true, std::memory_order_acq_rel))
          asio::post(db_thread, [heap] { give_back_heap(*heap); });
        break;
      case kRecordableLimits: limit_recordables(*state_); break;
      case kTimeServer: co_await sync_time(*state_, time, db_thread, *database, options_.time_server); break;
      case kDatabase: break;
    }
  }
  // Jobs already queued (audit events, the start duties) finish; the connection closes
  // on the database thread's last job.
  asio::post(db_thread, [database] { database->conn.reset(); });
  db_thread.join();
}

}  // namespace kt_bg::bg
