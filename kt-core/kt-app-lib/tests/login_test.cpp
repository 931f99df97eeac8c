/*
 * Drives user login end to end against a test database and a settable clock, checking both the
 * answer of each attempt and what it leaves in the user and log_event tables. Each test starts
 * from one user, jo with id 7, and one settings row; it then rewrites those rows with SQL, calls
 * the auth functions and reads the columns back. The failure count, the lockout start and the
 * newest log row are the shared state that links one attempt to the next, so the order of attempts
 * and clock moves inside a test matters. Other tests cover parallel attempts, logout, the
 * registration code and the check of a new password.
 */
#include <gtest/gtest.h>

#include <thread>

#include "db_fixture.hpp"
#include "kit/serde.hpp"
#include "kt_app_lib/db/app_settings.hpp"
#include "kt_app_lib/db/auth.hpp"
#include "kt_app_lib/db/user.hpp"
#include "kt_util/password.hpp"

namespace kt_app_lib::testing {
namespace {

namespace auth = db::user::auth;
using error::ResponseErrorCode;

// Has to satisfy the password rules as well as match the stored hash: NewPasswordCheck expects
// SameAsPrevious for it, and a broken rule would be reported first.
constexpr const char* kRight = "Right-pass1!";

// One shared hash: PBKDF2 is slow on purpose.
const std::string& right_hash() {
  // Computed on the first call and kept for the whole process, while the fixture constructor that
  // uses it runs again for each test.
  static const std::string h = kt_util::password::make_password_hash(kRight);
  return h;
}

class Login : public DbTest {
 protected:
  // The update time equals the clock's starting time, 09:30:00, so the password has age zero until
  // a test moves the clock or the column.
  Login() {
    exec("INSERT INTO user (id, username, role, failed_login_count, password_hash, password_last_updated) VALUES "
         "(7, 'jo', 1, 0, '" + right_hash() + "', '2024-03-01T09:30:00+00:00')");
    EXPECT_TRUE(db::app_settings::get_or_create_app_settings(conn));  // 5 attempts, 5 minutes, 365 days
  }
  // The error code of a login attempt; none for a success.
  std::optional<ResponseErrorCode> attempt(const char* password) {
    auto r = auth::authenticate_full(conn, "jo", password);
    if (r) return std::nullopt;
    // Errors of another kind, such as a failed lookup, become Unknown, so an empty result can only
    // mean a successful login.
    const auto* code = r.error().get_if<kit::Case<"ResponseError", ResponseErrorCode>>();
    return code ? code->value : ResponseErrorCode::Unknown;
  }
  // A NULL count reads as -1, which keeps it apart from a real 0.
  std::int64_t count() { return scalar("SELECT ifnull(failed_login_count, -1) FROM user WHERE id = 7"); }
  // An unset start comes back as the text "NULL", which the tests compare against.
  std::string lockout() { return text("SELECT failed_login_lockout_start FROM user WHERE id = 7"); }
  std::string last_detail() { return text("SELECT ifnull(detail, '') FROM log_event ORDER BY id DESC LIMIT 1"); }
  std::string last_event() { return text("SELECT event FROM log_event ORDER BY id DESC LIMIT 1"); }
};

// The fifth failure still answers InvalidPassword; only later attempts see UserAccountLocked.
TEST_F(Login, FiveFailuresLockForExactlyTheLockoutLength) {
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(attempt("wrong"), ResponseErrorCode::InvalidPassword) << i;
    EXPECT_EQ(count(), i);
    EXPECT_EQ(last_event(), "failed login attempt") << i;
    EXPECT_EQ(last_detail(), "failed login " + std::to_string(i) + " of 5 allowed attempts") << i;
  }
  // One second separates the first four failures from the fifth, so a stored start of 09:30:01
  // proves that the lockout runs from the failure that caused it.
  clock.advance(1000);
  EXPECT_EQ(attempt("wrong"), ResponseErrorCode::InvalidPassword);
  // Starting the lockout also resets the count, so the user has all five attempts again once it
  // ends.
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(lockout(), "2024-03-01T09:30:01+00:00");
  EXPECT_EQ(last_event(), "allowed login attempts exceeded");
  EXPECT_EQ(last_detail(), "failed login 5 of 5 allowed attempts");

  // Taken after the lockout event, to show that attempts refused during the lockout write no log
  // row.
  const auto events = scalar("SELECT count(*) FROM log_event");
  // The lockout began at 09:30:01, so this stops at 09:35:00.999. The next step of 1 ms reaches
  // 09:35:01, where the account is already open: the end is exclusive.
  clock.advance(5 * 60 * 1000 - 1);  // one millisecond before the end
  EXPECT_EQ(attempt(kRight), ResponseErrorCode::UserAccountLocked);
  EXPECT_EQ(attempt("wrong"), ResponseErrorCode::UserAccountLocked);
  EXPECT_EQ(count(), 0) << "attempts during a lockout are not counted";
  EXPECT_EQ(scalar("SELECT count(*) FROM log_event"), events);
  clock.advance(1);  // exactly five minutes after the start
  EXPECT_EQ(attempt(kRight), std::nullopt);
  EXPECT_EQ(lockout(), "NULL");
  EXPECT_EQ(last_event(), "login");
}

// Three failures stay under the limit of five, so the success meets a count of 3 and no lockout.
TEST_F(Login, SuccessClearsTheCount) {
  for (int i = 0; i < 3; ++i) attempt("wrong");
  auto ok = auth::authenticate_full(conn, "jo", kRight);
  ASSERT_TRUE(ok) << ok.error().debug();
  EXPECT_EQ(ok->user.id, 7);
  EXPECT_EQ(ok->settings.user_id, 7);
  // The fixture gives jo no permissions row, yet a success must still return permissions, with
  // this one off.
  EXPECT_EQ(ok->permissions.can_modify_recipes, false);
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM log_event WHERE event = 'login'"), 1);
}

// A limit of zero or below behaves like 1: the first failure locks the account, while the log
// detail prints the setting as stored. Without a limit the count grows freely and the detail drops
// its "of N" part.
TEST_F(Login, SettingsVariants) {
  struct Case {
    const char* name;
    const char* settings;  // SET clause for app_settings
    const char* account;   // SET clause for the account
    int wrong;             // wrong passwords tried
    std::int64_t count;    // stored count after them
    bool locked_out;       // lockout start set by them
    const char* detail;    // the last event's detail
  } cases[] = {
      {"NULL count", "allowed_failed_login_attempts = 5", "failed_login_count = NULL", 1, 1, false,
       "failed login 1 of 5 allowed attempts"},
      {"no limit", "allowed_failed_login_attempts = NULL", "failed_login_count = 0", 7, 7, false, "failed login 7"},
      {"limit 1", "allowed_failed_login_attempts = 1", "failed_login_count = 0", 1, 0, true,
       "failed login 1 of 1 allowed attempts"},
      {"limit 0", "allowed_failed_login_attempts = 0", "failed_login_count = 0", 1, 0, true,
       "failed login 1 of 0 allowed attempts"},
      {"limit -3", "allowed_failed_login_attempts = -3", "failed_login_count = 0", 1, 0, true,
       "failed login 1 of -3 allowed attempts"},
  };
  for (const auto& c : cases) {
    exec(std::string("UPDATE app_settings SET ") + c.settings);
    // The start must be cleared for each case. Otherwise the lockout set by "limit 1" would make
    // "limit 0" answer UserAccountLocked instead of InvalidPassword.
    exec(std::string("UPDATE user SET failed_login_lockout_start = NULL, ") + c.account + " WHERE id = 7");
    for (int i = 0; i < c.wrong; ++i) EXPECT_EQ(attempt("wrong"), ResponseErrorCode::InvalidPassword) << c.name;
    EXPECT_EQ(count(), c.count) << c.name;
    EXPECT_EQ(lockout() != "NULL", c.locked_out) << c.name;
    EXPECT_EQ(last_detail(), c.detail) << c.name;
  }
}

// The clock stands at 09:30:00 during the loop. A start of 09:29 plus 5 minutes ends at 09:34 and
// locks; 09:25 plus 5 ends exactly now and does not. The huge length ends about 4083 years after
// 2000 and must not overflow into the past.
TEST_F(Login, LockoutWindows) {
  struct Case {
    const char* name;
    const char* start;        // stored lockout start
    const char* lockout_min;  // settings value
    bool locked;
  } cases[] = {
      {"NULL length ignores a start", "2024-03-01T09:29:00+00:00", "NULL", false},
      {"running", "2024-03-01T09:29:00+00:00", "5", true},
      {"ended", "2024-03-01T09:25:00+00:00", "5", false},
      {"zero length", "2024-03-01T09:30:00+00:00", "0", false},
      {"negative length counts as zero", "2024-03-01T09:30:00+00:00", "-10", false},
      {"start in the future", "2024-03-01T10:30:00+00:00", "5", true},
      {"huge length stays a date", "2000-01-01T00:00:00+00:00", "2147483647", true},
  };
  for (const auto& c : cases) {
    exec(std::string("UPDATE app_settings SET failed_login_lockout_min = ") + c.lockout_min);
    // Written again for each case because a successful login clears the stored start.
    exec(std::string("UPDATE user SET failed_login_lockout_start = '") + c.start + "' WHERE id = 7");
    EXPECT_EQ(attempt(kRight), c.locked ? std::optional(ResponseErrorCode::UserAccountLocked) : std::nullopt) << c.name;
  }
  exec("UPDATE app_settings SET failed_login_lockout_min = 5");
  exec("UPDATE user SET failed_login_lockout_start = '2024-03-01T10:30:00+00:00' WHERE id = 7");
  // 09:30 plus 65 minutes is 10:35, the end of a lockout that starts at 10:30.
  clock.set(kStart + 65 * 60 * 1000);  // the future start plus its five minutes
  EXPECT_EQ(attempt(kRight), std::nullopt);
  // The locked flag refuses on its own, with no lockout time running.
  exec("UPDATE user SET locked = 1, failed_login_count = 2 WHERE id = 7");
  EXPECT_EQ(attempt("wrong"), ResponseErrorCode::UserAccountLocked);
  EXPECT_EQ(count(), 2) << "a locked account is refused before its password is looked at";
}

// A password expires when its age is strictly greater than the lifetime. From 2 March 2023 to 1
// March 2024 is 365 days, since the span includes 29 February, so that age passes and one
// nanosecond more fails. A lifetime of -5 taken literally would expire a password set this
// instant; counted as 0 it does not.
TEST_F(Login, PasswordExpiryBoundary) {
  struct Case {
    const char* name;
    const char* last_updated;
    const char* days;
    bool expired;
  } cases[] = {
      {"exactly 365 days", "2023-03-02T09:30:00+00:00", "365", false},
      {"365 days and 1 ns", "2023-03-02T09:29:59.999999999+00:00", "365", true},
      {"no lifetime", "2000-01-01T00:00:00+00:00", "NULL", false},
      {"lifetime 0, set now", "2024-03-01T09:30:00+00:00", "0", false},
      {"lifetime 0, set before", "2024-03-01T09:29:59.999+00:00", "0", true},
      {"negative lifetime counts as 0", "2024-03-01T09:30:00+00:00", "-5", false},
      {"huge lifetime", "2000-01-01T00:00:00+00:00", "2147483647", false},
  };
  for (const auto& c : cases) {
    exec(std::string("UPDATE app_settings SET password_expiration_days = ") + c.days);
    exec(std::string("UPDATE user SET password_last_updated = '") + c.last_updated + "' WHERE id = 7");
    const auto events = scalar("SELECT count(*) FROM log_event");
    EXPECT_EQ(attempt(kRight), c.expired ? std::optional(ResponseErrorCode::PasswordExpired) : std::nullopt) << c.name;
    if (c.expired) {
      EXPECT_EQ(scalar("SELECT count(*) FROM log_event"), events) << c.name << ": nothing written";
    }
  }
  // The password is compared before its age is looked at, so PasswordExpired is told only to
  // someone who knows the password.
  exec("UPDATE app_settings SET password_expiration_days = 1");
  exec("UPDATE user SET password_last_updated = '2000-01-01T00:00:00+00:00' WHERE id = 7");
  EXPECT_EQ(attempt("wrong"), ResponseErrorCode::InvalidPassword) << "an expired but wrong password counts";
  EXPECT_EQ(count(), 1);
}

TEST_F(Login, UnknownNameAndMissingHash) {
  // The lookup is case-sensitive: "JO" does not find jo.
  auto unknown = auth::authenticate_full(conn, "JO", kRight);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().debug(), R"(Orm(RecordNotFound("User not found.")))");
  exec("INSERT INTO user (id, username, role) VALUES (9, 'nohash', 1)");
  auto nohash = auth::authenticate_full(conn, "nohash", kRight);
  ASSERT_FALSE(nohash);
  EXPECT_EQ(nohash.error().debug(), R"(Orm(RecordNotFound("User password not set.")))");
  // The refused login has already created the permissions and settings rows by the time it finds
  // that no hash is set.
  EXPECT_EQ(scalar("SELECT count(*) FROM user_permissions WHERE user_id = 9"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM user_settings WHERE user_id = 9"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM log_event"), 0);
  // A stored hash that cannot be read is reported as a hasher error, not as a wrong password.
  exec("UPDATE user SET password_hash = 'garbage' WHERE id = 9");
  EXPECT_TRUE(auth::authenticate_full(conn, "nohash", kRight).error().debug().starts_with("PasswordHasher("));
}

// Counting must be atomic across connections: if two attempts read the same count before either
// wrote, one failure would be lost.
TEST_F(Login, ParallelWrongPasswordsAllCount) {
  constexpr int kThreads = 8;
  auto run = [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&] {
        // Each thread logs in over its own connection; results are dropped because the checks read
        // the tables after the join.
        auto c = connect();
        (void)auth::authenticate_full(c, "jo", "wrong");
      });
    for (auto& t : threads) t.join();
  };
  // A limit of 100 is out of reach for 8 threads, so each failure has to show up in the count.
  exec("UPDATE app_settings SET allowed_failed_login_attempts = 100");
  run();
  EXPECT_EQ(count(), kThreads);
  EXPECT_EQ(scalar("SELECT count(*) FROM log_event WHERE event = 'failed login attempt'"), kThreads);

  exec("UPDATE app_settings SET allowed_failed_login_attempts = 5");
  exec("UPDATE user SET failed_login_count = 0 WHERE id = 7");
  exec("DELETE FROM log_event");
  // With a limit of 5, four attempts log a plain failure and the fifth starts the lockout. The
  // remaining three of the eight are refused and leave no row.
  run();
  EXPECT_EQ(scalar("SELECT count(*) FROM log_event WHERE event = 'failed login attempt'"), 4);
  EXPECT_EQ(scalar("SELECT count(*) FROM log_event WHERE event = 'allowed login attempts exceeded'"), 1);
  EXPECT_EQ(count(), 0);
  EXPECT_NE(lockout(), "NULL");
}

// A logout is only a log row, so an id with no user fails on that insert. The registration code
// must match exactly, including case and trailing spaces.
TEST_F(Login, LogoutAndRegistrationCode) {
  ASSERT_TRUE(auth::handle_logout(conn, 7));
  EXPECT_EQ(last_event(), "logout");
  EXPECT_FALSE(auth::handle_logout(conn, 404)) << "foreign key";

  exec("UPDATE app_settings SET registration_code = 'abcdefgh'");
  EXPECT_TRUE(auth::is_valid_registration_code(conn, "abcdefgh"));
  EXPECT_FALSE(auth::is_valid_registration_code(conn, "ABCDEFGH"));
  EXPECT_FALSE(auth::is_valid_registration_code(conn, "abcdefgh "));
  // With no code stored, the check refuses instead of letting people in without one.
  exec("UPDATE app_settings SET registration_code = NULL");
  EXPECT_FALSE(auth::is_valid_registration_code(conn, ""));
  exec("DELETE FROM app_settings");
  EXPECT_FALSE(auth::is_valid_registration_code(conn, "abcdefgh"));
  EXPECT_EQ(scalar("SELECT count(*) FROM app_settings"), 0) << "the check never creates the row";
}

// The outer result fails when the check itself cannot be done; the inner optional holds the broken
// rule and is empty for an acceptable password. The order is rules, then user lookup, then
// comparison with the stored hash.
TEST_F(Login, NewPasswordCheck) {
  auto same = auth::is_valid_new_password(conn, "jo", kRight, kRight);
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->name(), "SameAsPrevious");
  auto fresh = auth::is_valid_new_password(conn, "jo", "Other-pass2!", "Other-pass2!");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(*fresh);
  auto rule = auth::is_valid_new_password(conn, "nobody", "short", "short");
  ASSERT_TRUE(rule && *rule) << "the rules come before the lookup";
  EXPECT_EQ((*rule)->name(), "TooShort");
  // An unknown name is InvalidRequestContent here, whereas a login reports RecordNotFound.
  auto unknown = auth::is_valid_new_password(conn, "nobody", "Other-pass2!", "Other-pass2!");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().debug(), "ResponseError(InvalidRequestContent)");
  // Without a stored hash there is no previous password to match, so even the old one is accepted.
  exec("UPDATE user SET password_hash = NULL WHERE id = 7");
  EXPECT_FALSE(*auth::is_valid_new_password(conn, "jo", kRight, kRight));
}

}  // namespace
}  // namespace kt_app_lib::testing
