/*
 * Tests the audit trail from a user change to its row in log_event, and the system log built on
 * those rows. A change yields events, a job queue writes them on a connection of its own, and the
 * log functions list, age, export and delete the rows. The tests cover events written directly,
 * events sent through the queue, and what happens when the change fails or no working queue is
 * there. Tests that use the queue wait for it to be idle before they look at the table.
 */
#include <gtest/gtest.h>

#include "db_fixture.hpp"
#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kt_app_lib/db/log_event.hpp"
#include "kt_app_lib/db/system.hpp"
#include "kt_app_lib/db/user.hpp"
#include "kt_app_lib/jobs/queue.hpp"
#include "kt_app_lib/web/users.hpp"

namespace kt_app_lib::testing {
namespace {

using namespace db::log_event;

class Audit : public DbTest {
 protected:
  // User 7 is a standard user and user 8 an admin; the tests below rely on both ids and names.
  Audit() { exec("INSERT INTO user (id, username, role, locked) VALUES (7, 'ann', 1, 0), (8, 'admin', 2, 0)"); }
  jobs::JobQueue make_queue() {
    // The callback holds `this` for the database path, so the queue must not outlive the fixture.
    // A local variable in the test body meets that.
    return jobs::JobQueue([this] { return db::Connection::open(db_path); }, 16);
  }
};

TEST_F(Audit, EventsBecomeRows) {
  auto login = UserLogEvent{7, UserLogEventType::Login, std::nullopt}.log(conn);
  ASSERT_TRUE(login) << login.error().debug();
  // Kind 0 marks a user event and kind 1 a system event, which has no user id.
  EXPECT_EQ(login->kind, 0);
  EXPECT_EQ(login->event, "login");
  EXPECT_FALSE(login->detail);
  EXPECT_EQ(login->user_id, 7);
  // The timestamp equals kStart exactly, so the events take their time from the fixture's clock,
  // not from the real one.
  EXPECT_EQ(login->timestamp, kt_entity::DateTime::from_ms(kStart));
  auto sync = SystemLogEvent{SystemLogEventType::TimeSyncedFromServer, "ntp"}.log(conn);
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->kind, 1);
  EXPECT_EQ(sync->event, "system datetime synced from server");
  EXPECT_FALSE(sync->user_id);
  // No user 99 exists, so the insert is refused and `log` returns an error.
  EXPECT_FALSE((UserLogEvent{99, UserLogEventType::Login, std::nullopt}.log(conn))) << "foreign key";
  EXPECT_EQ(text(R"(SELECT timestamp FROM log_event WHERE id = 1)"), "2024-03-01T09:30:00+00:00");
}

TEST_F(Audit, LogEventJson) {
  LogEvent e = UserLogEvent{7, UserLogEventType::Login, std::nullopt};
  EXPECT_EQ(e.to_json(), R"({"User":{"user_id":7,"kind":"Login","detail":null}})");
  EXPECT_EQ(LogEvent::from_json(e.to_json()), e);
  LogEvent update = UserLogEvent{7, UserLogEventType::UpdatedApplication, "v2"};
  // The JSON name of this kind is spelled differently from its enumerator. Reader and writer must
  // agree on it, which the round trip below checks, while the readable text is a separate string.
  EXPECT_EQ(update.to_json(), R"({"User":{"user_id":7,"kind":"UpdatedAppliation","detail":"v2"}})");
  EXPECT_EQ(db::log_event::text(UserLogEventType::UpdatedApplication), "updated application");
  EXPECT_EQ(LogEvent::from_json(update.to_json()), update);
  LogEvent sys = SystemLogEvent{SystemLogEventType::RecipeFailed, std::nullopt};
  EXPECT_EQ(sys.to_json(), R"({"System":{"kind":"RecipeFailed","detail":null}})");
  // The reader also takes a kind written as an object with a null value, and a missing `detail`
  // reads as none.
  EXPECT_EQ(LogEvent::from_json(R"({"System":{"kind":{"RecipeFailed":null}}})"), sys);
  EXPECT_FALSE(LogEvent::from_json(R"({"Other":{}})"));
}

TEST_F(Audit, QueuedEventsAreWrittenByTheJob) {
  auto queue = make_queue();
  app.queue = queue.handle();
  web::users::SetUserInfoRequestPayload payload;
  payload.info.locked = true;
  payload.info.password_update_granted = false;
  ASSERT_TRUE(db::user::update_user(conn, app, 7, payload));
  ASSERT_TRUE(db::user::update_user_password(conn, app, "ann", "pw"));
  // The rows are written by the queue's job, so the counts below are only reliable once it is
  // idle.
  queue.wait_idle();
  // The three are the lock, the revoked password update and the changed password. A grant of false
  // counts although nothing had been granted before.
  EXPECT_EQ(scalar("SELECT count(*) FROM log_event WHERE user_id = 7"), 3);
  EXPECT_EQ(text("SELECT detail FROM log_event WHERE event = 'account locked'"),
            "account locked state changed from unlocked  to locked");
  EXPECT_EQ(text("SELECT event FROM log_event ORDER BY id DESC LIMIT 1"), "changed password");
}

TEST_F(Audit, FailedChangeQueuesNothing) {
  auto queue = make_queue();
  app.queue = queue.handle();
  // The write fails (a trigger stands in for a broken disk): no audit event is queued.
  exec("CREATE TEMP TRIGGER no_update BEFORE UPDATE ON user BEGIN SELECT RAISE(ABORT, 'read-only'); END");
  web::users::SetUserInfoRequestPayload payload;
  payload.info.locked = true;
  // The trigger blocks updates of `user` only, so log_event could still be written; its count of 0
  // shows that the failed changes sent no events.
  EXPECT_FALSE(db::user::update_user(conn, app, 7, payload));
  EXPECT_FALSE(db::user::update_user_password(conn, app, "ann", "pw"));
  queue.wait_idle();
  EXPECT_EQ(scalar("SELECT count(*) FROM log_event"), 0);
}

TEST_F(Audit, MissingQueueIsLoggedAsAnError) {
  std::vector<std::pair<kit::log::Level, std::string>> lines;
  kit::log::set_capture([&](const kit::log::Record& r) { lines.emplace_back(r.level, std::string(r.message)); });
  // `app.queue` is not set in this test. The password change still succeeds, and the lost event
  // shows up only as an error in the log.
  ASSERT_TRUE(db::user::update_user_password(conn, app, "ann", "pw"));
  kit::log::set_capture({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, kit::log::Level::Error);
  EXPECT_EQ(lines[0].second, "No job queue: 1 audit events not written");
}

TEST_F(Audit, FullQueueRefusesAndReports) {
  jobs::JobQueue queue([] { return std::expected<db::Connection, db::DbErr>(std::unexpected(db::DbErr::conn("down"))); },
                       1);
  // Stopping the queue before anything is offered is what causes the refusal; the error text names
  // the stop, not a lack of room.
  queue.stop();
  handlers::HandlerResponse r;
  r.push_user_log_event({7, UserLogEventType::Login, std::nullopt});
  r.push_user_log_event({7, UserLogEventType::Logout, std::nullopt});
  auto queued = r.queue_log_events(queue.handle());
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().debug(), R"(Generic("job queue stopped"))");
  // A refused hand-over must not empty the response, so the caller still holds both events.
  EXPECT_EQ(r.events.size(), 2u) << "the events stay";
}

// Each case puts the row into a known state, applies a form to a model loaded from it, and
// compares the events in order. The altered model is not saved, so only the SQL statements change
// the row between cases.
TEST_F(Audit, UserModelEvents) {
  struct Case {
    const char* name;
    const char* info;
    const char* stored;  // SQL SET clause applied first
    std::vector<std::string> events;
    // One entry per event; an empty string stands for an event without detail.
    std::vector<std::string> details;
  } cases[] = {
      {"lock an unlocked account", R"({"locked":true})", "locked = 0", {"AccountLocked"},
       {"account locked state changed from unlocked  to locked"}},
      {"lock a locked account", R"({"locked":true})", "locked = 1", {}, {}},
      {"lock with NULL stored", R"({"locked":true})", "locked = NULL", {}, {}},
      {"unlock", R"({"locked":false})", "locked = 1", {"AccountLocked"},
       {"account locked state changed from locked to unlocked "}},
      {"revoke twice", R"({"password_update_granted":false})", "password_update_granted = 0",
       {"PasswordUpdateRevoked"}, {""}},
      {"reserved role", R"({"role":1})", "username = 'admin', role = 2", {}, {}},
      {"promote", R"({"role":2})", "role = 1", {"ChangedRole"}, {"changed role from from standard user  to admin"}},
      {"demote", R"({"role":7})", "role = 2", {"ChangedRole"}, {"changed role from from admin to standard user "}},
      {"all in order",
       R"({"locked":true,"password_update_requested":true,"failed_login_count":0,"password_update_granted":true,"role":2})",
       "locked = 0, role = 1",
       {"AccountLocked", "PasswordUpdateRequested", "PasswordUpdateGranted", "ChangedRole"},
       {"account locked state changed from unlocked  to locked", "", "", "changed role from from standard user  to admin"}},
      {"empty", R"({})", "locked = 0", {}, {}},
  };
  for (const auto& c : cases) {
    // Every case starts from the same row, and `stored` then changes just what the case needs, so
    // the order of the cases does not matter.
    exec("UPDATE user SET username = 'ann', role = 1, locked = 0, password_update_granted = NULL WHERE id = 7");
    exec(std::string("UPDATE user SET ") + c.stored + " WHERE id = 7");
    auto payload = web::users::read_set_user_info(std::string(R"({"info":)") + c.info + "}");
    ASSERT_TRUE(payload) << c.name << ": " << payload.error().message;
    auto row = **db::user::get_user_by_id_from_db(conn, 7);
    auto am = kt_entity::user::ActiveModel::from_model(row);
    auto out = payload->update_user_model(am);
    ASSERT_TRUE(out) << c.name;
    std::vector<std::string> kinds, details;
    for (const auto& e : out->events) {
      kinds.emplace_back(kit::enum_name(e.as_user()->kind));
      details.push_back(e.as_user()->detail.value_or(""));
      EXPECT_EQ(e.as_user()->user_id, 7) << c.name;
    }
    EXPECT_EQ(kinds, c.events) << c.name;
    EXPECT_EQ(details, c.details) << c.name;
  }
  exec("UPDATE user SET failed_login_count = 4, failed_login_lockout_start = '2024-01-01T00:00:00+00:00' WHERE id = 7");
  // The order matters: 3 must leave the lockout in place, so it runs before 0 clears it.
  for (auto [count, cleared] : {std::pair{3, false}, {0, true}}) {
    web::users::SetUserInfoRequestPayload p;
    p.info.failed_login_count = count;
    auto changed = db::user::update_user(conn, app, 7, p);
    ASSERT_TRUE(changed);
    EXPECT_EQ(!changed->failed_login_lockout_start, cleared) << count;
  }
  EXPECT_FALSE(web::users::read_set_user_info(R"({"info":{"password_last_updated":"soon"}})"));
  auto missing = web::users::read_set_user_info("{}");
  // The message carries the position in the JSON text, so the reader's exact wording is part of
  // the test.
  EXPECT_EQ(missing.error().message, "missing field `info` at line 1 column 2");
  // Settings may be an object or an empty array, but an array with elements is refused.
  EXPECT_FALSE(web::users::read_set_user_settings(R"({"settings":[1]})"));
  EXPECT_TRUE(web::users::read_set_user_settings(R"({"settings":{"x":1}})"));
  EXPECT_TRUE(web::users::read_set_user_settings(R"({"settings":[]})"));
}

TEST_F(Audit, SystemLogWithNamesAgedRowsAndCsv) {
  exec("INSERT INTO log_event (id, kind, event, detail, timestamp, user_id) VALUES "
       "(1, 0, 'login', NULL, '2024-01-01T00:00:00+00:00', 7), "
       "(2, 1, 'recipe failed', 'exit \"2\", code', '2024-02-20T00:00:00.250+00:00', NULL), "
       "(3, 0, 'logout', NULL, '2024-03-01T09:00:00+00:00', 8)");
  auto page = db::system::get_system_logs(conn, db::system::parse_system_log_event_query_params(std::nullopt));
  ASSERT_TRUE(page) << kit::debug(page.error());
  ASSERT_EQ(page->rows.size(), 3u);
  EXPECT_EQ(page->total, 3);
  // Paging lists the newest row first, whereas the CSV below starts with the oldest.
  EXPECT_EQ(page->rows[0].id, 3) << "newest first";
  EXPECT_EQ(page->rows[0].username, "admin");
  EXPECT_FALSE(page->rows[1].username) << "system event";
  // Timestamps leave in JSON with a "Z", though they are stored with "+00:00", and milliseconds
  // appear when they are not zero.
  EXPECT_EQ(db::system::to_json(page->rows[1]),
            R"({"id":2,"kind":1,"event":"recipe failed","detail":"exit \"2\", code",)"
            R"("timestamp":"2024-02-20T00:00:00.250Z","user_id":null,"username":null})");

  // 30 days (no stored value yet: the settings row is created with 30).
  auto aged = db::system::get_aged_system_logs(conn);
  ASSERT_TRUE(aged);
  EXPECT_EQ(aged->purge_days, 30);
  // The clock stands at 2024-03-01 09:30, so 30 days back is 2024-01-31. Only the row of January 1
  // is older than that.
  ASSERT_EQ(aged->rows.size(), 1u);
  EXPECT_EQ(aged->rows[0].id, 1);
  exec("UPDATE app_settings SET log_file_purge_days = 0");
  // Zero days puts the cut-off at the present, and even the row from 09:00 lies before 09:30.
  EXPECT_EQ(db::system::get_aged_system_logs(conn)->rows.size(), 3u);
  // Ages that give no cut-off age nothing, and are reported as stored.
  for (const std::int32_t days : {-5, -1, 1000000000, 2147483647}) {
    exec("UPDATE app_settings SET log_file_purge_days = " + std::to_string(days));
    auto none = db::system::get_aged_system_logs(conn);
    ASSERT_TRUE(none) << days;
    EXPECT_EQ(none->purge_days, days);
    EXPECT_TRUE(none->rows.empty()) << days;
  }

  exec("UPDATE log_event SET user_id = NULL WHERE id = 3");  // as for an account that is gone
  auto csv = db::system::download_system_logs_to_csv(conn, std::nullopt);
  ASSERT_TRUE(csv);
  // A detail holding a comma or quotes is wrapped in quotes and its inner quotes are doubled. Rows
  // without a user keep an empty username column.
  EXPECT_EQ(*csv,
            "timestamp,event,username,detail\n"
            "2024-01-01T00:00:00Z,login,ann,\n"
            "2024-02-20T00:00:00.250Z,recipe failed,,\"exit \"\"2\"\", code\"\n"
            "2024-03-01T09:00:00Z,logout,,\n");
  const std::int32_t two[] = {2};
  auto one = db::system::download_system_logs_to_csv(conn, std::span<const std::int32_t>(two));
  // Two line ends are the header and the one selected row.
  EXPECT_EQ(std::count(one->begin(), one->end(), '\n'), 2);

  const std::int32_t ids[] = {3, 4};
  // The result counts the rows really deleted: id 4 does not exist and is passed over without an
  // error.
  EXPECT_EQ(*db::system::delete_log_events(conn, ids), 1);
  exec("DELETE FROM log_event");
  EXPECT_EQ(*db::system::download_system_logs_to_csv(conn, std::nullopt), "") << "no rows, no header";
}

}  // namespace
}  // namespace kt_app_lib::testing
