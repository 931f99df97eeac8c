// The housekeeping worker of the background service.
//
// Ticks (each fires at once when the worker starts, then every period, anchored to its
// start; an overdue tick fires again right away until it is back on schedule):
//   2 s   stored device and user parameters move into the recordable buffers
//   1 s   the recipe monitor looks at every user's recipe process (and reaps it once
//         ended), and the ended orphans of recipes that this program adopted as child
//         subreaper are reaped: the one owner of reaping recipe processes
//   10 s  freed heap memory goes back to the kernel once enough of it stays resident
//         (kit::heap::GiveBack: after a flood, not on an idle tick), on the database
//         thread, since a release walks the whole heap; a look still waiting there is
//         not asked for again
//   30 s  the lab's and the simulation users' buffers are trimmed to their limits
//   60 s  time-server synchronisation: when a sync is due and the settings row names a
//         server, the clock is set from its answer (the loop waits for the exchange, at
//         most the ping timeout; a failure is recorded as a try)
// Bus events: ClearDeviceRecordables and ClearUserRecordables clear a user's rows;
// Shutdown kills every user's recipe process and ends the worker.
//
// Database: the worker opens a connection of its own, used on a database thread that it
// owns, so no query ever runs on the hal thread. When the database cannot be opened the
// other duties go on and the connection is tried again with back-off (1 s doubling to
// 60 s); the start duties (reserved accounts, empty `recordable` table) run once, after
// the first successful open, without being awaited; when they are over the worker tells
// the state (AppStateInner::start_duties_over), which the process start waits for.
//
// Threads: one coroutine loop on a strand of its own (made from the caller's executor,
// which may have many threads); each pass polls its inputs from a random start and runs
// the first that is ready to its end. Time comes from the injected
// TimeSource, so tests move it by hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kit/heap.hpp"
#include "kt_app_lib/db/log_event.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_app_lib/state/time_server.hpp"
#include "kt_bg/time.hpp"
#include "kt_events/events.hpp"

namespace kt_bg::bg {

inline constexpr auto kStoredParamsPeriod = std::chrono::seconds(2);
inline constexpr auto kRecipeMonitorPeriod = std::chrono::seconds(1);
inline constexpr auto kHeapPeriod = std::chrono::seconds(10);
inline constexpr auto kRecordableLimitsPeriod = std::chrono::seconds(30);
inline constexpr auto kTimeServerPeriod = std::chrono::seconds(60);
inline constexpr auto kDatabaseRetryFirst = std::chrono::seconds(1);
inline constexpr auto kDatabaseRetryMax = std::chrono::seconds(60);
// At most this much of a failed recipe's standard error goes into its audit event.
inline constexpr std::size_t kStderrDetailCap = 64 * 1024;

struct BgOptions {
  std::shared_ptr<TimeSource> time = steady_time();
  kt_app_lib::state::app::datetime::PingOptions time_server{};
  // The allocator that the heap tick looks at and releases (a fake in tests); not null.
  std::shared_ptr<kit::heap::Heap> heap = kit::heap::process_heap();
};

class BgWorker {
 public:
  explicit BgWorker(kt_app_lib::AppState state, BgOptions options = {});
  BgWorker(const BgWorker&) = delete;
  BgWorker& operator=(const BgWorker&) = delete;

  // Subscribes to the bus and serves until Shutdown. Call once.
  boost::asio::awaitable<void> run(kt_events::events::Sender bus);

 private:
  boost::asio::awaitable<void> serve(kt_events::events::Sender bus);
  kt_app_lib::AppState state_;
  BgOptions options_;
};

// ---- the duties, one call each (the worker's loop runs them; public for tests) ----

// Moves every stored value of every user into that user's recordable buffers, oldest
// first, leaving the device ids and names with empty series.
void store_params(kt_app_lib::AppStateInner& state);

// Trims the lab's buffers to `lab_recordable_limit` and every other user's to
// `sim_recordable_limit`, each buffer on its own; the rows removed, lab and sim.
struct Trimmed {
  std::uint64_t lab = 0;
  std::uint64_t sim = 0;
};
Trimmed limit_recordables(kt_app_lib::AppStateInner& state);

void clear_device_recordables(kt_app_lib::AppStateInner& state,
                              const kt_events::events::ClearDeviceRecordableMessage& message);
void clear_user_recordables(kt_app_lib::AppStateInner& state, const kt_events::events::ClearUserRecordableMessage& message);

// One recipe monitor pass: every user's recipe status worked out from its process and its
// standard-error file, stored with the output files' measures when either changed; the
// audit events of runs that became "complete" or "failed" in this pass, in user order.
std::vector<kt_app_lib::db::log_event::LogEvent> monitor_recipes(const kt_app_lib::AppStateInner& state);

// The disk reserve pass of the monitor's tick: while the free space of the application
// root's file system is under the reserve recipes may not take (settings/recipe.hpp
// DiskSpace), every run that goes on is killed, with a line saying why appended to its
// standard-error file (the monitor then finds the run failed, that line last); new runs
// are refused meanwhile by queue_recipe. `reached` is the worker's: whether the last
// pass found the free space under the reserve. Gives the audit event of a pass that
// finds it under after one that did not.
std::vector<kt_app_lib::db::log_event::LogEvent> keep_disk_reserve(kt_app_lib::AppStateInner& state, bool& reached);

}  // namespace kt_bg::bg
