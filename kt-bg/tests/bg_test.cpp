/*
 * Tests the background worker's duties, first as plain functions on an in-memory state, then
 * through the whole worker with files in a temporary directory. The fixture runs the worker beside
 * a script coroutine on one io_context; the script moves a manual clock, waits for log lines, rows
 * or state, and its end sends Shutdown. Periodic duties follow the manual clock while the waiting
 * uses real time. Problems inside a script are gathered in a string and checked after the run,
 * because the ASSERT macros cannot return from a coroutine.
 */
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/system/settings/recipe.hpp"
#include "common/system/proc_stat.hpp"
#include "common/system/spawn.hpp"
#include "common/testing/process.hpp"
#include "kit/log.hpp"
#include "kit/testing/fake_heap.hpp"
#include "kit/serde.hpp"
#include "kt_app_lib/db/app_settings.hpp"
#include "kt_bg/bg/worker.hpp"
#include "fake_time_server.hpp"
#include "kt_db/bootstrap.hpp"
#include "kt_events/testing/io_threads.hpp"

namespace kt_bg::bg {
namespace {

namespace asio = boost::asio;
namespace ev = kt_events::events;
namespace stdfs = std::filesystem;
using common::user::UserId;
using kt_types::recipe::RecipeStatus;
using namespace std::chrono_literals;

stdfs::path make_dir() {
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string,
  // and tmpl holds the real directory name afterwards.
  std::string tmpl = (stdfs::temp_directory_path() / "kt_bg_test.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Builds settings whose files live under root. The app block is replaced if at least one limit is
// given; with neither, it stays as defaults() made it, so a test can exercise the fallback limits.
common::system::SystemSettings settings_at(const stdfs::path& root, std::optional<std::uint32_t> lab_limit = {},
                                           std::optional<std::uint32_t> sim_limit = {}) {
  auto settings = common::system::SystemSettings::defaults();
  settings.root = root.string();
  if (lab_limit || sim_limit) {
    common::system::AppSettings app;
    app.lab_recordable_limit = lab_limit;
    app.sim_recordable_limit = sim_limit;
    settings.settings.app = app;
  }
  return settings;
}

// Dumps the rows as JSON text in buffer order, so one comparison covers names, values and order.
std::vector<std::string> rows_of(const kt_app_lib::state::recordables::RecordableBuffer::ReadGuard& buffer) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < buffer.size(); ++i) out.push_back(buffer.row_value(i).dump());
  return out;
}

// ---- stored parameters, limits, clearing ----------------------------------------------

TEST(StoredParams, MovesEveryValueOnceOldestFirst) {
  auto state = kt_app_lib::new_app_state(common::system::SystemSettings::defaults(), 16);
  {
    // The guard is released at the end of this block, before store_params needs the same map. Time
    // 20 goes in ahead of time 10, so the expected order 10, 20 shows that rows come out by time
    // stamp and not by insertion.
    auto devices = state->get_stored_device_params(UserId::lab()).write();
    (*devices)[3]["v"][20] = kit::Value(2.5);
    (*devices)[3]["v"][10] = kit::Value(1.5);
    (*devices)[3]["v"][10] = kit::Value(1.0);  // same time stamp: one value
  }
  (*state->get_stored_user_params(UserId::lab()).write())["temp"][5] = kit::Value("x");
  state->create_user_state(UserId::user(4));  // nothing stored

  // Two device values and one user value are waiting: v at 10 and 20 for device 3 become two
  // device rows, and temp at 5 becomes one user row.
  store_params(*state);
  const auto lab = state->user_recordables(UserId::lab()).recordables();
  EXPECT_EQ(rows_of(lab.device()), (std::vector<std::string>{R"({"dk":3,"n":"v","t":10,"v":1.0})",
                                                             R"({"dk":3,"n":"v","t":20,"v":2.5})"}));
  EXPECT_EQ(rows_of(lab.user()), (std::vector<std::string>{R"({"n":"temp","t":5,"v":"x"})"}));
  // A snapshot taken after the pass shows what the move left behind: the keys remain and the
  // series under them is empty.
  const auto left = state->get_stored_device_params(UserId::lab()).snapshot();
  ASSERT_EQ(left.count(3), 1u) << "the device and its names stay";
  EXPECT_TRUE(left.at(3).at("v").empty()) << "the series is drained";
  const auto users = state->recordables();
  EXPECT_TRUE(std::any_of(users.begin(), users.end(), [](const auto& u) { return u.first == UserId::user(4); }))
      << "a user with nothing stored still gets buffers";

  // lab still refers to the live buffers, so its length after this call would grow if the drained
  // values were moved again.
  store_params(*state);
  EXPECT_EQ(lab.device_len(), 2u) << "a second pass moves nothing again";
}

// The expected counts add up device and user rows over the buffers of a kind. Lab with 15 rows and
// limit 10 loses 5 from each of its two buffers, 10 in all. Sim with 6 rows and limit 4 loses 2
// from each of two buffers for each of two users, 8 in all.
TEST(RecordableLimits, TrimsEachBufferToItsLimit) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> lab_limit, sim_limit;
    std::size_t lab_rows, sim_rows;
    std::uint64_t want_lab, want_sim;
  };
  // A buffer exactly at its limit loses nothing, which pins the comparison at the boundary.
  // Without limits, 20 rows must stay below the fallback.
  const Case cases[] = {
      {"at the limit", 10, 4, 10, 4, 0, 0},
      {"over the limit", 10, 4, 15, 6, 2 * 5, 2 * 2 * 2},
      {"defaults", std::nullopt, std::nullopt, 20, 20, 0, 0},
  };
  for (const auto& c : cases) {
    // The root need not exist, since nothing in this test opens a file.
    auto state = kt_app_lib::new_app_state(settings_at("/nonexistent", c.lab_limit, c.sim_limit), 16);
    // Adds n device rows and n user rows with time stamps 0 to n-1, so the time of the first row
    // left tells how many were dropped.
    auto fill = [](const kt_app_lib::state::recordables::UserRecordableStateInner& b, std::size_t n) {
      std::vector<kt_entity::recordable::ModelSmallNamed> dev, usr;
      for (std::size_t i = 0; i < n; ++i) {
        dev.push_back({std::uint8_t{1}, "v", static_cast<std::int64_t>(i), kit::Value(static_cast<std::int64_t>(i))});
        usr.push_back({std::nullopt, "p", static_cast<std::int64_t>(i), kit::Value(static_cast<std::int64_t>(i))});
      }
      b.insert(std::move(dev), std::move(usr));
    };
    fill(state->user_recordables(UserId::lab()).recordables(), c.lab_rows);
    fill(state->user_recordables(UserId::user(1)).recordables(), c.sim_rows);
    fill(state->user_recordables(UserId::user(2)).recordables(), c.sim_rows);
    const auto trimmed = limit_recordables(*state);
    EXPECT_EQ(trimmed.lab, c.want_lab) << c.name;
    EXPECT_EQ(trimmed.sim, c.want_sim) << c.name;
    const auto lab = state->user_recordables(UserId::lab()).recordables();
    if (c.lab_limit && c.lab_rows > *c.lab_limit) {
      EXPECT_EQ(lab.device_len(), *c.lab_limit) << c.name;
      // With 15 rows and limit 10, times 0 to 4 are gone and the first row left has time 5.
      // Trimming from the new end would leave time 0 here.
      EXPECT_EQ(lab.device().row(0).t, static_cast<std::int64_t>(c.lab_rows - *c.lab_limit))
          << c.name << ": the oldest rows go";
    }
  }
}

// Both messages hold an "all" flag and a list, each optional, but in opposite order: the device
// message has the ids first, the user message has the flag first. Unset fields ask for nothing, a
// list clears what it names, and a true flag clears everything of that kind for the user.
TEST(Clearing, RemovesOnlyWhatTheMessageNames) {
  auto state = kt_app_lib::new_app_state(common::system::SystemSettings::defaults(), 16);
  const auto user = UserId::user(5);
  state->user_recordables(user).recordables().insert(
      {{std::uint8_t{1}, "a", 1, kit::Value(1)}, {std::uint8_t{2}, "a", 1, kit::Value(1)}},
      {{std::nullopt, "p", 1, kit::Value(1)}, {std::nullopt, "q", 1, kit::Value(1)}});
  (*state->get_stored_user_params(user).write())["p"][9] = kit::Value(9);
  (*state->get_stored_user_params(user).write())["q"][9] = kit::Value(9);
  // This handle is taken once and follows the live buffers, so the lengths below reflect the
  // clearing calls made after it.
  const auto buffers = state->user_recordables(user).recordables();

  clear_device_recordables(*state, {user, {std::nullopt, std::nullopt}});
  EXPECT_EQ(buffers.device_len(), 2u) << "neither ids nor all: nothing";
  // The flag is false and the list holds device 2, so the row of device 1 stays although both rows
  // have the same name and time.
  clear_device_recordables(*state, {user, {std::vector<std::uint8_t>{2}, false}});
  EXPECT_EQ(buffers.device_len(), 1u) << "the listed device";

  clear_user_recordables(*state, {user, std::nullopt, std::vector<std::string>{"p"}});
  EXPECT_EQ(buffers.user_len(), 1u) << "the named parameter's rows";
  // Clearing a parameter must also empty its stored series; otherwise the next store_params pass
  // would bring cleared values back as rows. Indexing the snapshot yields an empty series for a
  // missing name too, so the check accepts both an emptied and a removed entry.
  auto stored = state->get_stored_user_params(user).snapshot();
  EXPECT_TRUE(stored["p"].empty()) << "and its stored series";
  EXPECT_FALSE(stored["q"].empty()) << "not the others";
  clear_user_recordables(*state, {user, true, std::nullopt});
  EXPECT_EQ(buffers.user_len(), 0u);
  EXPECT_EQ(buffers.device_len(), 1u) << "user clearing leaves device rows";
}

// ---- the worker on a real database ---------------------------------------------------

using TimeServer = kt_test::FakeTimeServer;

// Gives a test its own directory, clock, log capture and fake heap. Members are initialised in
// declaration order, so root must stand before settings, which is built from it. A test prepares
// the database and options first, then calls run(), then checks what is left.
struct WorkerFixture : ::testing::Test {
  stdfs::path root = make_dir();
  common::system::SystemSettings settings = settings_at(root);
  // Null until run() creates it, and made anew by each run, so it can be used inside a script or
  // after a run but not before the first one.
  kt_app_lib::AppState state;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
  asio::io_context io;
  std::mutex logs_mutex;  // the database thread logs too
  std::vector<std::string> logs;
  // Collects timeouts and exceptions from the script. Tests expect it to be empty after run();
  // otherwise a script that gave up early could go unnoticed.
  std::string failure;
  // Copied into the worker's options when run() builds them, so a test has to change it
  // beforehand.
  kt_app_lib::state::app::datetime::PingOptions ping{};
  std::shared_ptr<kit::testing::FakeHeap> heap = std::make_shared<kit::testing::FakeHeap>();

  WorkerFixture() {
    // Log lines are the tests' main signal that a duty has finished, so debug lines from kt_bg are
    // let through as well.
    kit::log::set_filter("info,kt_bg=debug");
    kit::log::set_capture([this](const kit::log::Record& r) {
      std::lock_guard lock(logs_mutex);
      logs.emplace_back(r.message);
    });
  }
  ~WorkerFixture() override {
    // The capture holds a pointer to this fixture and must be gone before the log vector and its
    // mutex are destroyed.
    kit::log::set_capture({});
    // The error_code form keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }

  // Creates the file under the fixture's root. Tests that leave this out start the worker with no
  // database to open.
  void create_database() {
    auto made = kt_db::maybe_create_database(settings.database_path());
    ASSERT_TRUE(made) << made.error().to_string();
  }
  // The settings row names `address` as the time server.
  void set_time_server(const std::string& address) {
    auto conn = kt_app_lib::db::Connection::connect(settings.database_url());
    ASSERT_TRUE(conn);
    // The settings row has to exist before the UPDATE below can match it; a second call in the
    // same test finds the row already there.
    ASSERT_TRUE(kt_app_lib::db::app_settings::get_or_create_app_settings(*conn));
    SQLite::Database db(settings.database_path().string(), SQLite::OPEN_READWRITE);
    SQLite::Statement update(db, "UPDATE app_settings SET time_sync_address = ? WHERE id = 1");
    update.bind(1, address);
    // exec() returns the number of changed rows, so 1 proves that the address reached the row.
    ASSERT_EQ(update.exec(), 1);
  }
  // Counts by prefix, for lines whose tail varies. The lock is needed because lines arrive from
  // other threads while a script polls.
  std::size_t count_logged(std::string_view prefix) {
    std::lock_guard lock(logs_mutex);
    return static_cast<std::size_t>(
        std::count_if(logs.begin(), logs.end(), [&](const auto& l) { return l.starts_with(prefix); }));
  }
  std::int64_t scalar(const std::string& sql) {
    // The worker may be writing meanwhile: wait for its lock rather than fail.
    SQLite::Database db(settings.database_path().string(), SQLite::OPEN_READONLY, 5000);
    // Returns the first column of the first row, or -1 if there is no row. -1 cannot be a
    // COUNT(*), so a query that returned nothing is never taken for a count of zero.
    SQLite::Statement s(db, sql);
    return s.executeStep() ? s.getColumn(0).getInt64() : -1;
  }
  // Compares the whole line; logged_prefix below is for lines that end in a changing value.
  bool logged(std::string_view text) {
    std::lock_guard lock(logs_mutex);
    return std::find(logs.begin(), logs.end(), text) != logs.end();
  }
  bool logged_prefix(std::string_view text) {
    std::lock_guard lock(logs_mutex);
    return std::any_of(logs.begin(), logs.end(), [&](const auto& l) { return l.starts_with(text); });
  }

  // Waits (real time, short polls) until `done` holds; the worker's database work runs on
  // its own thread.
  asio::awaitable<bool> until(std::function<bool()> done, std::string what) {
    // Twenty seconds is a ceiling and not a delay: the condition is tested before the first wait
    // and then about every 2 ms. On a timeout the reason goes into failure and the result is
    // false, so the script can return early while run() still sends Shutdown.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The wait is a timer on the same io_context, so the thread is free to run the worker between
    // polls; a sleep would hold it.
    asio::steady_timer poll(io);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        failure += "timed out waiting for " + what + "; ";
        co_return false;
      }
      poll.expires_after(2ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    co_return true;
  }
  // Moves time on and lets the worker run what fell due.
  asio::awaitable<void> advance(Duration d) {
    time->advance(d);
    // Five real milliseconds give the worker a turn after the clock has moved. That does not prove
    // a duty has finished, so a script that needs its result follows this with until().
    asio::steady_timer turn(io, 5ms);
    co_await turn.async_wait(asio::use_awaitable);
  }

  // Runs the worker and `script` beside it; the script ends by sending Shutdown.
  void run(std::function<asio::awaitable<void>(ev::GlobalChannels&)> script) {
    // A new state drops the buffers, recipes and sync times of an earlier run in the same test.
    // The database file and the captured logs carry over.
    state = kt_app_lib::new_app_state(settings, 256);
    auto bus = state->channels();
    BgWorker worker(state, BgOptions{time, ping, heap});
    bool ended = false;
    // The lambdas capture locals by reference, which holds because io runs to its end inside this
    // function, before those locals go.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await worker.run(bus.tx);
      ended = true;
      io.stop();  // whatever else a test left waiting (a fake server's accept) ends here
    }, asio::detached);
    // The script is started beside the worker, not after it, and may run on another thread.
    // Scripts that depend on the start duties therefore wait for their log line first.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      try {
        co_await script(bus);
      } catch (const std::exception& e) {
        // An exception is turned into text so that the Shutdown below is still sent. Without it
        // the worker would keep running and io would not return.
        failure += std::string("the script threw: ") + e.what() + "; ";
      }
      bus.send(ev::Shutdown{});
    }, asio::detached);
    kt_events::testing::run(io);  // on four threads, as the hal runtime runs it
    // A stopped io_context returns from run at once. The restart lets a test call run() again, as
    // the loop over failing time servers does.
    io.restart();
    EXPECT_TRUE(ended) << "the worker ends on Shutdown";
    EXPECT_TRUE(logged("BgWorker worker starting...")) ;
    EXPECT_TRUE(logged("BgWorker worker shutting down..."));
  }

  // Starts `argv` as the user's recipe process (its output in the user's recipe files),
  // marks the recipe running and waits until the child has ended (not reaped).
  void start_recipe(const UserId& user, std::vector<std::string> argv) {
    // Needs the state made by run(), so it is called from inside a script.
    auto recipe = state->setup(user).recipe();
    auto files = common::system::settings::recipe::user_recipe_stdout_stderr(settings, user.to_string());
    ASSERT_TRUE(files);
    // start_child is given the launch as a callback that returns the process id or an error code.
    // The spawn's own error is of another type and is replaced by io_error.
    auto pid = recipe.start_child([&]() -> std::expected<std::int32_t, std::error_code> {
      common::system::SpawnRequest request;
      request.argv = argv;
      request.search_path = true;
      request.stdout_fd = files->out.get();
      request.stderr_fd = files->err.get();
      auto spawned = common::system::spawn_process(request);
      if (!spawned) return std::unexpected(std::make_error_code(std::errc::io_error));
      return *spawned;
    });
    ASSERT_TRUE(pid);
    recipe.update_status("running");
    siginfo_t info{};
    // WNOWAIT leaves the ended child as a zombie, so its exit status is still there for the
    // monitor to collect. Reaping it here would take away what the tests want the monitor to find.
    // The call blocks just one of the io threads.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT), 0) << "the child ends";
  }
};

TEST_F(WorkerFixture, StartDutiesMakeTheReservedAccountsAndEmptyRecordables) {
  create_database();
  {
    // The row goes in before the worker starts, and the connection closes with this block. One row
    // inserted here is the 1 in the log line awaited below.
    SQLite::Database db(settings.database_path().string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO recordable (name, timestamp) VALUES ('old', 1)");
  }
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM recordable"), 1);
  run([&](ev::GlobalChannels&) -> asio::awaitable<void> {
    co_await until([&] { return logged("Deleted 1 recordables"); }, "the start duties");
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(scalar("SELECT role FROM user WHERE username = 'admin'"), 2);
  EXPECT_EQ(scalar("SELECT role FROM user WHERE username = 'guest'"), 1);
  // Two accounts were created, so two audit events are expected, one for each.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM log_event WHERE event = 'create account'"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM recordable"), 0);
  EXPECT_TRUE(logged("Found or created reserved users"));
}

TEST_F(WorkerFixture, EndedRecipesGiveOneAuditRowEach) {
  create_database();
  run([&](ev::GlobalChannels&) -> asio::awaitable<void> {
    // The database has to be open before a recipe ends, so that this test sees its audit rows
    // written in the ordinary way.
    if (!co_await until([&] { return logged("Found or created reserved users"); }, "the start duties")) co_return;
    // Both children exit with status 0, since the echo succeeds. What sets them apart is the text
    // on stderr, which makes the second recipe failed and the first complete.
    start_recipe(UserId::lab(), {"sleep", "0"});
    start_recipe(UserId::user(3), {"sh", "-c", "echo boom >&2"});
    state->setup(UserId::user(4)).recipe().update_status("killed");  // no process: stays
    const auto lab = state->setup(UserId::lab()).recipe();
    const auto sim = state->setup(UserId::user(3)).recipe();
    // The monitor works on the manual clock, so nothing happens to the ended children until this
    // second passes.
    co_await advance(1s);
    if (!co_await until([&] { return lab.get_status() == RecipeStatus::Complete && sim.get_status() == RecipeStatus::Failed; },
                        "the monitor's statuses"))
      co_return;
    // Output that changes later, under the same status, writes no second event.
    std::ofstream(settings.user_recipe_stdout_file("L"), std::ios::app) << "late output\n";
    // Four more ticks over changed output would raise the counts above 1 if an event were tied to
    // a file change instead of a status change.
    for (int i = 0; i < 4; ++i) co_await advance(1s);
    // A stdout size above zero proves that the monitor did measure the file again, so the single
    // event is not due to a monitor that stopped looking.
    co_await until([&] { return lab.to_recipe().file_data.std_out && lab.to_recipe().file_data.std_out->size > 0; },
                   "the new stdout measure");
  });
  EXPECT_EQ(failure, "");
  // The process ids are still readable after the children have been reaped, and they are needed to
  // build the expected detail texts.
  const auto lab_pid = state->setup(UserId::lab()).recipe().get_pid();
  const auto sim_pid = state->setup(UserId::user(3)).recipe().get_pid();
  ASSERT_TRUE(lab_pid && sim_pid);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM log_event WHERE event = 'recipe completed'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM log_event WHERE event = 'recipe failed'"), 1);
  SQLite::Database db(settings.database_path().string());
  SQLite::Statement completed(db, "SELECT detail FROM log_event WHERE event = 'recipe completed'");
  ASSERT_TRUE(completed.executeStep());
  EXPECT_EQ(completed.getColumn(0).getString(), "recipe with PID " + std::to_string(*lab_pid) + " completed in lab mode");
  SQLite::Statement failed(db, "SELECT detail FROM log_event WHERE event = 'recipe failed'");
  ASSERT_TRUE(failed.executeStep());
  // The failure text carries the captured stderr as it stands, with the newline that echo wrote.
  EXPECT_EQ(failed.getColumn(0).getString(), "recipe with PID " + std::to_string(*sim_pid) + " failed in sim mode: boom\n");
  EXPECT_EQ(state->setup(UserId::user(4)).recipe().get_status(), RecipeStatus::Killed);
  // A zero here means no zombie was left for this call to collect.
  EXPECT_EQ(state->setup(UserId::lab()).recipe().reap_children(), 0u) << "the ended child was reaped already";
}

// The monitor's tick reaps the ended processes a recipe left behind, which this program
// adopted as child subreaper, and leaves alone an ended child that spawn_process started
// (its owner waits for it).
TEST_F(WorkerFixture, TheMonitorReapsAdoptedOrphansOnly) {
  create_database();
  // A process whose parent ends is handed to the nearest subreaper among its ancestors. With this
  // set the orphan becomes a child of the test process, which can then wait for it. The setting
  // holds for the whole process, so it is put back after the run.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  const auto self = ::getpid();
  pid_t orphan = 0;
  std::optional<pid_t> owned;
  bool orphan_reaped = false;
  std::optional<char> owned_after;
  run([&](ev::GlobalChannels&) -> asio::awaitable<void> {
    // The recipe starts a process that outlives it and ends a little later.
    start_recipe(UserId::user(3), {"sh", "-c", "sleep 0.3 & echo $!"});
    // The shell prints the id of its background process and ends at once, while the sleep runs on
    // for 0.3 seconds. start_recipe has already waited for the shell, so the id is in the file by
    // now.
    std::ifstream out(settings.user_recipe_stdout_file("3"));
    if (!(out >> orphan)) {
      failure += "no orphan pid; ";
      co_return;
    }
    // This child is started directly and belongs to no recipe, so the monitor has to recognise it
    // as somebody else's.
    common::system::SpawnRequest request;
    request.argv = {"true"};
    request.search_path = true;
    auto started = common::system::spawn_process(request);
    if (!started) co_return;
    owned = *started;
    // State Z with this process as parent shows two things about the orphan: it has ended, and it
    // was adopted. Moving the clock before both hold could let the tick pass with nothing to reap.
    const auto zombie_of_ours = [&](pid_t pid) {
      const auto stat = common::system::read_proc_stat(pid);
      return stat && stat->state == 'Z' && stat->parent == self;
    };
    if (!co_await until([&] { return zombie_of_ours(orphan) && zombie_of_ours(*owned); }, "both ended")) co_return;
    co_await advance(1s);
    // An ended process keeps its proc entry until someone waits for it, so a missing entry means
    // it was reaped.
    orphan_reaped = co_await until([&] { return !common::system::read_proc_stat(orphan); }, "the orphan reaped");
    // Two further ticks give the monitor more chances to take the owned child, which must still be
    // a zombie afterwards.
    co_await advance(1s);
    co_await advance(1s);
    owned_after = common::testing::process_state(*owned);
  });
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  EXPECT_EQ(failure, "");
  EXPECT_GT(orphan, 0);
  EXPECT_TRUE(orphan_reaped) << "the adopted orphan " << orphan << " was reaped by the monitor's tick";
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(owned_after, 'Z') << "a child spawn_process started is left to its owner";
  // waitpid can return this id only if nobody has collected the child yet. It also removes the
  // zombie that the test left.
  EXPECT_EQ(::waitpid(*owned, nullptr, 0), *owned) << "its owner reaps it";
}

// What a flood freed goes back to the kernel on the next heap tick, once; the ticks of an
// idle program look and release nothing.
TEST_F(WorkerFixture, FreedMemoryGoesBackOnTheHeapTickOnce) {
  // 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB.
  constexpr std::size_t kFlood = std::size_t{64} << 20;
  const std::size_t idle = heap->resident();
  std::size_t looks_after_release = 0;
  run([&](ev::GlobalChannels&) -> asio::awaitable<void> {
    // The worker looks at the heap once at the start. Waiting for that look puts the flood between
    // two looks; otherwise the first one might already release it and the tick would not be what
    // is tested.
    if (!co_await until([&] { return heap->looks() == 1; }, "the first look")) co_return;
    heap->allocate(kFlood);
    heap->free(kFlood);
    co_await advance(kHeapPeriod);
    if (!co_await until([&] { return heap->releases() == 1; }, "the release")) co_return;
    // The count is noted after the release, so a higher one later must come from another look,
    // even though that look releases nothing.
    looks_after_release = heap->looks();
    co_await advance(kHeapPeriod);
    co_await until([&] { return heap->looks() > looks_after_release; }, "the idle tick's look");
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(heap->releases(), 1u) << "the idle tick releases nothing";
  EXPECT_EQ(heap->resident(), idle) << "the flood's memory went back";
}

TEST_F(WorkerFixture, DutiesGoOnWithoutADatabaseAndItIsRetried) {
  // No database file yet: opening fails.
  run([&](ev::GlobalChannels& bus) -> asio::awaitable<void> {
    (*state->get_stored_user_params(UserId::lab()).write())["p"][1] = kit::Value(1);
    // The stored value becomes a row although no database could be opened, which shows that this
    // duty does not wait for the connection.
    co_await advance(kStoredParamsPeriod);
    if (!co_await until([&] { return state->user_recordables(UserId::lab()).recordables().user_len() == 1; },
                        "the stored parameters pass"))
      co_return;
    // The failed open runs on the database thread, after or before the pass above.
    if (!co_await until([&] { return logged_prefix("Unable to connect to database!"); }, "the failed open")) co_return;
    // The true flag clears all user rows of the lab, so the row moved above must go. This covers
    // bus events during the time without a database, as the pass above covers timed duties.
    bus.send(ev::ClearUserRecordables{{UserId::lab(), true, std::nullopt}});
    co_await until([&] { return state->user_recordables(UserId::lab()).recordables().user_len() == 0; },
                   "the clearing");
    // The file appears while the worker is running, so the next attempt to open it can succeed
    // without a restart.
    create_database();
    co_await advance(5s);  // past the back-off, which has grown meanwhile
    co_await until([&] { return logged("Found or created reserved users"); }, "the retried connection");
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user WHERE username IN ('admin', 'guest')"), 2);
}

TEST_F(WorkerFixture, TimeServerAnswerSetsTheClockOnceAnInterval) {
  create_database();
  // The server runs on the same io_context as the worker, so it must outlive run(), and run() also
  // drives its side of the connection.
  TimeServer server(io, R"({"datetime":"2024-03-05 14:07:09","year":2024,"month":3,"day":5,"hour":14,"minute":7,"second":9})");
  const std::string address = server.address();
  set_time_server(address);
  run([&](ev::GlobalChannels&) -> asio::awaitable<void> {
    // The log line and the audit row need not appear together, so both are awaited. The query is
    // made only once the line is there, since && stops at the first false.
    if (!co_await until([&] { return logged_prefix("Datetime received: ") &&
                                      scalar("SELECT COUNT(*) FROM log_event WHERE event = "
                                             "'system datetime synced from server'") == 1; },
                        "the sync and its audit event"))
      co_return;
    // Three more periods pass after the successful sync. If the worker pinged at each of them, the
    // count of one ping and one connection below would fail.
    for (int i = 0; i < 3; ++i) co_await advance(kTimeServerPeriod);
    co_await until([&] { return count_logged("Found or created reserved users") == 1; }, "the start duties");
    server.stop();
  });
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(logged("Pinging time server: " + address)) << "the line names the server";
  EXPECT_EQ(count_logged("Pinging time server: "), 1u) << "synced: not due again for 12 hours";
  EXPECT_EQ(server.connections, 1);
  // The expected text stops right before the seconds, which differ from run to run.
  EXPECT_TRUE(logged_prefix("Datetime received: RwLock { data: TimeSyncState { last_update: Some(Instant { tv_sec: "));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM log_event WHERE event = 'system datetime synced from server' AND detail IS NULL"), 1);
  const auto synced = state->time_sync();
  EXPECT_TRUE(synced.last_update.has_value());
  // Success sets last_update and leaves last_try empty; the test of failed pings expects the
  // reverse.
  EXPECT_FALSE(synced.last_try.has_value());
  EXPECT_EQ(count_logged("Error"), 0u);
}

TEST_F(WorkerFixture, FailedPingsAreTriesAndTheOtherDutiesGoOn) {
  struct Case {
    const char* name;
    std::string answer;
    bool hold;
    std::string error;
  };
  // The first answer arrives but is not JSON, so it fails in parsing. The second never comes, so
  // the ping has to end by its own timeout.
  const Case cases[] = {
      {"plain text", "It is 14:07", false, "Error pinging time server: expected value at line 1 column 1"},
      {"a silent server", "", true, "Error pinging time server: Timed out after 200 ms waiting for the time server"},
  };
  // Shortens the timeout so that the silent server costs a fraction of a second, and fixes the
  // number that appears in the expected message.
  ping.timeout = std::chrono::milliseconds(200);
  create_database();
  for (const auto& c : cases) {
    TimeServer server(io, c.answer, c.hold);
    set_time_server(server.address());
    {
      std::lock_guard lock(logs_mutex);
      // Lines from the previous case would satisfy the waits at once and spoil the count of two
      // errors.
      logs.clear();
    }
    run([&](ev::GlobalChannels&) -> asio::awaitable<void> {
      if (!co_await until([&] { return logged(c.error); }, c.name)) co_return;
      (*state->get_stored_user_params(UserId::lab()).write())["p"][1] = kit::Value(1);
      co_await advance(kStoredParamsPeriod);
      if (!co_await until([&] { return state->user_recordables(UserId::lab()).recordables().user_len() == 1; },
                          "the stored parameters pass after the ping"))
        co_return;
      // A failed ping leaves the server due, so one more period brings a second error. After a
      // success the next ping would wait much longer.
      co_await advance(kTimeServerPeriod);
      co_await until([&] { return count_logged("Error pinging time server: ") == 2; }, "a second try a minute later");
      server.stop();
    });
    EXPECT_EQ(failure, "") << c.name;
    EXPECT_TRUE(state->time_sync().last_try.has_value()) << c.name << ": recorded as a try";
    EXPECT_FALSE(state->time_sync().last_update.has_value()) << c.name;
    // A failure writes no audit row, and the same database serves both cases, so the count must
    // still be 0 after the second.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM log_event WHERE event = 'system datetime synced from server'"), 0) << c.name;
  }
}

TEST_F(WorkerFixture, NoTimeServerAddressIsSilent) {
  create_database();
  run([&](ev::GlobalChannels&) -> asio::awaitable<void> {
    co_await until([&] { return logged("Found or created reserved users"); }, "the start duties");
    // Two periods pass after the start duties, so a ping or an error tied to the timer would have
    // had its chance to be logged.
    for (int i = 0; i < 2; ++i) co_await advance(kTimeServerPeriod);
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(count_logged("Pinging time server"), 0u);
  EXPECT_EQ(count_logged("Error"), 0u);
  // Equality with a default state means that neither a try nor an update was stored.
  EXPECT_EQ(state->time_sync(), kt_app_lib::state::app::datetime::TimeSyncState{}) << "no try recorded";
  EXPECT_TRUE(state->should_ping_time_server(time->now())) << "still due";
}

}  // namespace
}  // namespace kt_bg::bg
