#include "kt_bg/bg/worker.hpp"

#include <array>
#include <exception>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/db/secrets.hpp"
#include "kt_app_lib/db/user.hpp"
#include "kt_events/broadcast_asio.hpp"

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
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "kt_bg::bg";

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

// Opens the connection on the database thread and resumes the awaiting coroutine on its
// own executor with the error text, if any. (Takes a reference, not a temporary: GCC 12
// may destroy temporaries of a co_await operand twice.)
auto open_database(asio::thread_pool& pool, Database& database) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<std::string>)>(
      [&pool, &database](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [&database, handler = std::move(handler), work = std::move(work)]() mutable {
          std::optional<std::string> error;
          if (auto conn = db::Connection::connect(database.url)) database.conn.emplace(std::move(*conn));
          else error = conn.error().to_string();
          auto executor = work.get_executor();
          asio::post(executor, [handler = std::move(handler), error = std::move(error)]() mutable {
            std::move(handler)(std::move(error));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace

BgWorker::BgWorker(kt_app_lib::AppState state, BgOptions options)
    : state_(std::move(state)), options_(std::move(options)) {}

asio::awaitable<void> BgWorker::run(events::Sender bus) {
  kit::log::info(kTarget, "BgWorker worker starting...");
  auto rx = events::GlobalChannels::subscribe(bus).rx;
  auto& time = *options_.time;
  const Instant start = time.now();
  enum Branch : std::size_t { kBus, kStoredParams, kRecipeMonitor, kRecordableLimits, kTimeServer, kDatabase, kBranches };
  std::array<std::optional<Tick>, kBranches> ticks;
  ticks[kStoredParams].emplace(start, kStoredParamsPeriod);
  ticks[kRecipeMonitor].emplace(start, kRecipeMonitorPeriod);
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

  std::mt19937 rng{std::random_device{}()};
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
      auto opened = co_await open_database(db_thread, *database);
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
        // Not awaited: the ticks go on while the accounts are made.
        asio::post(db_thread, [database, secrets] { db::on_start(*database->conn, secrets); });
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
        auto found = monitor_recipes(*state_);
        if (!found.empty())
          asio::post(db_thread, [database, found = std::move(found)] { write_events(*database, found); });
        break;
      }
      case kRecordableLimits: limit_recordables(*state_); break;
      case kTimeServer:  // nothing to do until the clock service exists
      case kDatabase: break;
    }
  }
  // Jobs already queued (audit events, the start duties) finish; the connection closes
  // on the database thread's last job.
  asio::post(db_thread, [database] { database->conn.reset(); });
  db_thread.join();
}

}  // namespace kt_bg::bg
