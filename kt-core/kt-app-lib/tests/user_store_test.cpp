/*
 * Exercises account storage against a test database: reserved accounts made at start, lookups,
 * self-registration, permissions, settings, profile updates and password changes. The tests act
 * through the user functions and then often count or read rows with plain SQL, so the stored state
 * is checked and not just the returned model. Passwords come either from two environment variables
 * or from a generated value kept in a file, so the fixture clears both variables around each test.
 * Audit failures are provoked with a trigger on the log table, to show which writes survive them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "db_fixture.hpp"
#include "kit/log.hpp"
#include "kt_app_lib/db/user.hpp"
#include "kt_util/password.hpp"

namespace kt_app_lib::testing {
namespace {

namespace user = db::user;
using kt_entity::user::Model;

// The environment belongs to the whole process, so a variable set by one test or inherited from
// the shell would decide the password in the next one. GoogleTest builds a new fixture for each
// test, so clearing in both constructor and destructor covers both cases, even when an assertion
// ends the test early.
class UserStore : public DbTest {
 protected:
  UserStore() {
    ::unsetenv("KT_ADMIN_PASSWORD");
    ::unsetenv("KT_GUEST_PASSWORD");
  }
  ~UserStore() override {
    ::unsetenv("KT_ADMIN_PASSWORD");
    ::unsetenv("KT_GUEST_PASSWORD");
  }
  // Starts from the default model and overrides just the name and role, so tests don't depend on
  // the other columns. The result is unwrapped here, which means the insert has to succeed; each
  // test therefore uses a given name once.
  Model make(const std::string& name, std::uint8_t role = 1) {
    auto am = user::generate_default_user_model();
    am.set(&Model::username, std::optional<std::string>(name));
    am.set(&Model::role, std::optional<std::uint8_t>(role));
    return *user::create_user(conn, am);
  }
  // Reads the file afresh on each call, so a password rewritten between two calls is seen.
  // Matching on the name plus "=" keeps a longer name with the same beginning from matching:
  // "guest=abc" gives substr(6), which is "abc". The first matching line wins. A missing file or
  // an absent name gives an empty string.
  std::string stored_password_line(const std::string& name) {
    std::ifstream in(secrets.password_file());
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
    return {};
  }
};

TEST_F(UserStore, StartCreatesReservedAccountsWithTheirAuditRows) {
  ::setenv("KT_ADMIN_PASSWORD", "admin-from-env", 1);
  std::vector<std::string> lines;
  // The handler holds a reference to the local vector, so it has to be removed before the vector
  // goes out of scope. That is why the capture is reset right after the start and ahead of the
  // ASSERT lines, which can return early.
  kit::log::set_capture([&](const kit::log::Record& r) { lines.emplace_back(r.message); });
  // Gives the start two rows to remove, which the "Deleted 2 recordables" message below counts.
  exec("INSERT INTO recordable (id, name) VALUES (1, 'x'), (2, 'y')");
  db::on_start(conn, secrets);
  kit::log::set_capture({});

  auto admin = user::get_user_by_name_from_db(conn, "admin");
  auto guest = user::get_user_by_name_from_db(conn, "guest");
  // Each lookup has two layers: the outer one says whether the query worked, the inner one whether
  // a row was found. Both must hold before the double dereferences below.
  ASSERT_TRUE(admin && *admin && guest && *guest);
  EXPECT_EQ((*admin)->id, 1);
  EXPECT_EQ((*admin)->role, 2);
  EXPECT_EQ((*guest)->id, 2);
  EXPECT_EQ((*guest)->role, 1);
  for (const auto& a : {**admin, **guest}) {
    EXPECT_EQ(a.locked, false) << *a.username;
    EXPECT_EQ(a.failed_login_count, 0) << *a.username;
    EXPECT_EQ(a.password_update_requested, false) << *a.username;
    EXPECT_EQ(a.password_update_granted, false) << *a.username;
    // The test never advances the clock, so both stamps must equal its starting time exactly.
    EXPECT_EQ(a.created_at, kt_entity::DateTime::from_ms(kStart)) << *a.username;
    EXPECT_EQ(a.password_last_updated, kt_entity::DateTime::from_ms(kStart)) << *a.username;
  }
  EXPECT_EQ(kt_util::password::check_password("admin-from-env", *(*admin)->password_hash), true);
  // The guest's password was generated and written to the 0600 file, never logged.
  const std::string generated = stored_password_line("guest");
  // Has to stop the test on a mismatch: searching a log line for an empty string finds it at
  // position 0, so the leak check below would then fail on every line for the wrong reason.
  ASSERT_EQ(generated.size(), db::kGeneratedPasswordLength);
  EXPECT_EQ(kt_util::password::check_password(generated, *(*guest)->password_hash), true);
  EXPECT_TRUE(stored_password_line("admin").empty()) << "the environment's password is not written";
  struct stat st {};
  ASSERT_EQ(::stat(secrets.password_file().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions; 0600 is read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(generated), std::string::npos) << l;
    EXPECT_EQ(l.find("admin-from-env"), std::string::npos) << l;
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Found or created reserved users"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Deleted 2 recordables"), lines.end());

  EXPECT_EQ(scalar("SELECT count(*) FROM log_event WHERE event = 'create account' AND kind = 0"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM log_event WHERE user_id IN (1, 2)"), 2);

  // A second start changes nothing and writes no audit row.
  exec("UPDATE user SET password_hash = 'kept' WHERE id = 1");
  // KT_ADMIN_PASSWORD is still set at this point, so the marker "kept" also shows that the
  // environment does not overwrite the password of an account that already exists.
  db::on_start(conn, secrets);
  EXPECT_EQ(scalar("SELECT count(*) FROM log_event"), 2);
  EXPECT_EQ(text("SELECT password_hash FROM user WHERE id = 1"), "kept");
  EXPECT_EQ(scalar("SELECT count(*) FROM user"), 2);
}

TEST_F(UserStore, LookupsAreExact) {
  make("admin", 2);
  // The single star unwraps the query result, so this checks that no row was found, not that the
  // query failed. Names are compared with case.
  EXPECT_FALSE(*user::get_user_by_name_from_db(conn, "ADMIN"));
  EXPECT_TRUE(*user::get_user_by_name_from_db(conn, "admin"));
  EXPECT_FALSE(*user::get_user_by_id_from_db(conn, 99));
}

TEST_F(UserStore, SelfRegisteredAccount) {
  auto made = user::create_new_user(conn, "ann", "s3cret");
  ASSERT_TRUE(made) << kit::debug(made.error());
  EXPECT_EQ(made->role, 1);
  EXPECT_EQ(made->username, "ann");
  EXPECT_FALSE(made->email);
  EXPECT_EQ(kt_util::password::check_password("s3cret", *made->password_hash), true);
  // Filtering by the new id ties the audit row to this account rather than to any account
  // creation.
  EXPECT_EQ(scalar("SELECT count(*) FROM log_event WHERE event = 'create account' AND user_id = " +
                   std::to_string(made->id)),
            1);
}

TEST_F(UserStore, AnAccountStaysWhenItsAuditRowFails) {
  // The audit insert fails (a trigger stands in for a full disk): the account is stored,
  // the caller gets the audit error.
  exec("CREATE TEMP TRIGGER no_audit BEFORE INSERT ON log_event BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto made = user::create_new_user(conn, "ann", "pw");
  ASSERT_FALSE(made);
  // Only the beginning is compared, because what follows is the database's own error text.
  EXPECT_TRUE(kit::debug(made.error()).starts_with("Custom(\"log_event: Orm(Exec(")) << kit::debug(made.error());
  // The audit failure reaches the caller but does not roll the account back, so an error from this
  // call does not mean that nothing was stored.
  EXPECT_EQ(scalar("SELECT count(*) FROM user WHERE username = 'ann'"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM log_event"), 0);
}

TEST_F(UserStore, ReservedAccountsAreCreatedWhileAuditWritesFail) {
  // A TEMP trigger lives only on the connection that created it, so the start has to run on the
  // same one to meet the failure.
  exec("CREATE TEMP TRIGGER no_audit BEFORE INSERT ON log_event BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  std::vector<std::pair<kit::log::Level, std::string>> lines;
  kit::log::set_capture([&](const kit::log::Record& r) { lines.emplace_back(r.level, std::string(r.message)); });
  db::on_start(conn, secrets);
  kit::log::set_capture({});
  // The row-value IN compares id, name and role together, so a count of 2 needs both accounts with
  // exactly these values; swapped ids would give 0.
  EXPECT_EQ(scalar("SELECT count(*) FROM user WHERE (id, username, role) IN (VALUES (1, 'admin', 2), (2, 'guest', 1))"), 2)
      << "both reserved accounts stored";
  EXPECT_EQ(scalar("SELECT count(*) FROM log_event"), 0);
  std::vector<std::string> errors;
  for (const auto& [level, text] : lines)
    if (level == kit::log::Level::Error) errors.push_back(text);
  // Two errors show that the failure for the first account did not keep the start from going on to
  // the second. Here the failure is logged, whereas self-registration returns it.
  ASSERT_EQ(errors.size(), 2u) << "one audit failure each";
  for (const auto& [name, id] : {std::pair{"admin", 1}, std::pair{"guest", 2}}) {
    const auto it = std::find_if(errors.begin(), errors.end(), [&](const std::string& e) {
      // Doubled braces are fmt's escape for literal ones. For admin the text contains UserLogEvent
      // { user_id: 1, kind: CreateAccount, detail: None }.
      return e.starts_with(fmt::format("Audit event of the new account Some(\"{}\") not written: "
                                       "UserLogEvent {{ user_id: {}, kind: CreateAccount, detail: None }}: Orm(Exec(",
                                       name, id));
    });
    EXPECT_NE(it, errors.end()) << name << ": the failure is logged with the event";
  }
  // The next start finds both and writes nothing more.
  exec("DROP TRIGGER no_audit");
  // With the trigger gone audit rows could be written again, yet the count stays 0: the events
  // lost in the first start are not made up later.
  db::on_start(conn, secrets);
  EXPECT_EQ(scalar("SELECT count(*) FROM user"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM log_event"), 0);
}

TEST_F(UserStore, PermissionsGetOrCreate) {
  auto admin = make("root", 2);
  auto std_user = make("ann", 1);
  // The first call for a user creates the row and takes the flags from the role: role 2 gets the
  // checked flags as true, role 1 as false.
  auto a = user::permissions::get_or_create_user_permissions(conn, admin.id);
  auto s = user::permissions::get_or_create_user_permissions(conn, std_user.id);
  ASSERT_TRUE(a && s);
  EXPECT_EQ(a->can_update_application, true);
  EXPECT_EQ(a->can_modify_libraries, true);
  EXPECT_EQ(s->can_update_application, false);
  EXPECT_EQ(s->can_modify_recipes, false);
  auto again = user::permissions::get_or_create_user_permissions(conn, admin.id);
  EXPECT_EQ(again->id, a->id);
  EXPECT_EQ(scalar("SELECT count(*) FROM user_permissions"), 2);

  // No user has id 77, so there is no role to derive flags from; the call reports an error and the
  // count below shows that it left no row behind.
  auto unknown = user::permissions::get_or_create_user_permissions(conn, 77);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(kit::debug(unknown.error()), R"(Custom("no user found"))");
  EXPECT_EQ(scalar("SELECT count(*) FROM user_permissions"), 2);

  exec("UPDATE user SET role = 1 WHERE id = " + std::to_string(admin.id));
  // The role matters only when the row is created. Later calls return the stored flags, so
  // changing a role does not by itself grant or withdraw permissions.
  EXPECT_EQ(user::permissions::get_or_create_user_permissions(conn, admin.id)->can_update_application, true)
      << "a role change leaves the stored permissions";

  web::users::user_permissions::Permissions only;
  // This user's row was created with the flag false, so the true read below can only come from the
  // update.
  only.can_modify_recipes = true;
  auto changed = user::permissions::update_user_permissions(conn, std_user.id, only);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->can_modify_recipes, true);
  EXPECT_EQ(changed->can_update_application, false);
  EXPECT_EQ(changed->can_modify_libraries, false);
}

TEST_F(UserStore, SettingsGetOrCreate) {
  auto ann = make("ann");
  auto s = user::settings::get_or_create_user_settings(conn, ann.id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->user_id, ann.id);
  // The update takes no values and must return the row that already exists; the same id and the
  // count of 1 show that no second row was made.
  EXPECT_EQ(user::settings::update_user_settings(conn, ann.id)->id, s->id);
  EXPECT_EQ(scalar("SELECT count(*) FROM user_settings"), 1);
  // Foreign keys are on: a settings row for no account is refused.
  EXPECT_FALSE(user::settings::get_or_create_user_settings(conn, 55));
}

TEST_F(UserStore, ConcurrentGetOrCreateMakesOneRow) {
  auto ann = make("ann");
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    // Odd threads ask for permissions and even ones for settings, so four threads race for each
    // row. Each opens its own connection, so the race is settled in the database and not inside a
    // shared handle. A thread that loses must still get a result, since any failure is counted.
    threads.emplace_back([&, i] {
      auto c = connect();
      bool ok = i % 2 ? bool(user::permissions::get_or_create_user_permissions(c, ann.id))
                      : bool(user::settings::get_or_create_user_settings(c, ann.id));
      if (!ok) ++failures;
    });
  }
  // Joining first makes the counter final and ends the use of the references captured by the
  // threads.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM user_permissions"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM user_settings"), 1);
}

TEST_F(UserStore, UpdateUserWritesThenQueues) {
  auto ann = make("ann");
  web::users::SetUserInfoRequestPayload payload;
  payload.info.locked = true;
  payload.info.role = 2;
  auto changed = user::update_user(conn, app, ann.id, payload);  // no queue: events logged as dropped
  ASSERT_TRUE(changed) << changed.error().debug();
  EXPECT_EQ(changed->locked, true);
  EXPECT_EQ(changed->role, 2);

  auto missing = user::update_user(conn, app, 404, payload);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug(), R"(Orm(RecordNotFound("user with id 404 not found")))");
}

TEST_F(UserStore, PasswordChangeKeepsTheLockout) {
  auto ann = make("ann");
  // One minute before the clock's start. It has to be the same instant as the 09:29:00 text
  // written below, so the two lines agree only while kStart stands for 09:30:00 UTC; change them
  // together.
  const auto lockout = kt_entity::DateTime::from_ms(kStart - 60000);
  exec("UPDATE user SET locked = 1, failed_login_count = 5, password_update_requested = 1, "
       "password_update_granted = 1, failed_login_lockout_start = '2024-03-01T09:29:00+00:00' WHERE id = " +
       std::to_string(ann.id));
  // Moves the clock off the creation time, so that the new password stamp, kStart + 5000, can be
  // told from the old one.
  clock.advance(5000);
  auto changed = user::update_user_password(conn, app, "ann", "new-pass");
  ASSERT_TRUE(changed) << changed.error().debug();
  EXPECT_EQ(kt_util::password::check_password("new-pass", *changed->password_hash), true);
  EXPECT_EQ(changed->password_last_updated, kt_entity::DateTime::from_ms(kStart + 5000));
  // A password change answers the pending request, so both request flags are cleared. The lock,
  // the failure count and the lockout start stay: a new password does not unlock the account.
  EXPECT_EQ(changed->password_update_requested, false);
  EXPECT_EQ(changed->password_update_granted, false);
  EXPECT_EQ(changed->locked, true);
  EXPECT_EQ(changed->failed_login_count, 5);
  EXPECT_EQ(changed->failed_login_lockout_start, lockout);

  auto missing = user::update_user_password(conn, app, "bob", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug(), R"(Orm(RecordNotFound("user with username 'bob' not found")))");
}

TEST_F(UserStore, ResetAdminPassword) {
  // The reset does not create the account. Before the reserved users exist it reports the missing
  // row.
  auto missing = user::reset_admin_password(conn, app);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug(), R"(Orm(RecordNotFound("user with username 'admin' not found")))");

  ASSERT_TRUE(user::maybe_create_reserved_users(conn, secrets));
  const std::string first = stored_password_line("admin");
  auto reset = user::reset_admin_password(conn, app);
  ASSERT_TRUE(reset) << reset.error().debug();
  // The helper returns the first admin line, so the reset has to replace the old line; one merely
  // added after it would still yield the first password.
  const std::string second = stored_password_line("admin");
  EXPECT_NE(first, second) << "a new random password without the environment's";
  EXPECT_EQ(kt_util::password::check_password(second, *reset->password_hash), true);
  EXPECT_FALSE(stored_password_line("guest").empty()) << "the guest's line stays";

  ::setenv("KT_ADMIN_PASSWORD", "from-env", 1);
  // With the variable set, the reset takes its password from the environment instead of generating
  // one.
  reset = user::reset_admin_password(conn, app);
  ASSERT_TRUE(reset);
  EXPECT_EQ(kt_util::password::check_password("from-env", *reset->password_hash), true);
}

}  // namespace
}  // namespace kt_app_lib::testing
