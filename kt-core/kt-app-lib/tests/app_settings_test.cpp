/*
 * Tests the application settings against a test database: creating the row on first read, taking
 * partial changes from a JSON form, cycling the registration code, and the table of settings shown
 * to users. Most tests begin by calling the get-or-create function, because the row does not exist
 * until then. Changes go through the same form reader and update function, and the results are
 * checked in SQL or by reading the row again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "db_fixture.hpp"
#include "kit/serde.hpp"
#include "kt_app_lib/db/app_settings.hpp"
#include "kt_app_lib/web/data_row.hpp"
#include "kt_util/password.hpp"

namespace kt_app_lib::testing {
namespace {

namespace settings = db::app_settings;

class AppSettings : public DbTest {
 protected:
  // The variable decides the first registration code, so it is cleared before each test, in case
  // the surrounding environment sets it, and again afterwards so that a test's own value does not
  // reach the next.
  AppSettings() { ::unsetenv("KT_REGISTRATION_CODE"); }
  ~AppSettings() override { ::unsetenv("KT_REGISTRATION_CODE"); }
  // gtest's ASSERT macros need a void function, and a failure here leaves only this helper, not
  // the calling test.
  void apply(const char* form) {
    auto payload = web::system::read_set_app_settings(form);
    ASSERT_TRUE(payload) << payload.error().message;
    ASSERT_TRUE(settings::update_app_settings(conn, *payload));
  }
};

TEST_F(AppSettings, DefaultsOnFirstRead) {
  // The plain read finds no row and does not create one.
  EXPECT_FALSE(*settings::get_app_settings_from_db(conn));
  auto row = settings::get_or_create_app_settings(conn);
  ASSERT_TRUE(row) << kit::debug(row.error());
  EXPECT_EQ(row->id, 1);
  ASSERT_TRUE(row->registration_code);
  EXPECT_EQ(row->registration_code->size(), 8u);
  for (char c : *row->registration_code) EXPECT_TRUE(c >= 'a' && c <= 'z') << *row->registration_code;
  EXPECT_EQ(row->cycle_registration_code, false);
  EXPECT_EQ(row->password_expiration_days, 365);
  EXPECT_EQ(row->allowed_failed_login_attempts, 5);
  EXPECT_EQ(row->failed_login_lockout_min, 5);
  EXPECT_EQ(row->log_file_purge_days, 30);
  EXPECT_FALSE(row->time_sync_address);
  EXPECT_EQ(*settings::get_or_create_app_settings(conn), *row) << "a second call reads the same row";
  EXPECT_EQ(scalar("SELECT count(*) FROM app_settings"), 1);
}

TEST_F(AppSettings, RegistrationCodeFromTheEnvironment) {
  ::setenv("KT_REGISTRATION_CODE", "labcodes", 1);
  EXPECT_EQ(settings::get_or_create_app_settings(conn)->registration_code, "labcodes");
}

TEST_F(AppSettings, ConcurrentFirstReadsMakeOneRow) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Each thread opens its own connection, so the calls compete in the database, not over one
      // shared handle.
      auto c = connect();
      if (!settings::get_or_create_app_settings(c)) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Whoever loses the race must read the winner's row: all eight calls succeed and one row exists.
  EXPECT_EQ(scalar("SELECT count(*) FROM app_settings"), 1);
}

TEST_F(AppSettings, FormChangesOnlyWhatItGives) {
  auto before = *settings::get_or_create_app_settings(conn);
  apply(R"({"app_settings":{"password_expiration_days":90}})");
  auto after = **settings::get_app_settings_from_db(conn);
  EXPECT_EQ(after.password_expiration_days, 90);
  // With the one changed field put back, comparing whole rows shows that no other field moved.
  after.password_expiration_days = before.password_expiration_days;
  EXPECT_EQ(after, before);

  // An empty string clears a setting: it is stored as NULL, not as "".
  apply(R"({"app_settings":{"registration_code":"","time_sync_address":""}})");
  EXPECT_EQ(text("SELECT registration_code FROM app_settings"), "NULL");
  EXPECT_EQ(text("SELECT time_sync_address FROM app_settings"), "NULL");
  // An `id` in the form is ignored, so the row keeps id 1.
  apply(R"({"app_settings":{"time_sync_address":"10.0.0.2:8090","id":9}})");
  EXPECT_EQ(text("SELECT time_sync_address FROM app_settings"), "10.0.0.2:8090");
  EXPECT_EQ(scalar("SELECT id FROM app_settings"), 1);

  auto missing = web::system::read_set_app_settings("{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `app_settings`");
}

TEST_F(AppSettings, CycleRegistrationCode) {
  EXPECT_TRUE(settings::maybe_cycle_registration_code(conn)) << "no row: success, nothing written";
  EXPECT_EQ(scalar("SELECT count(*) FROM app_settings"), 0);
  const auto first = *settings::get_or_create_app_settings(conn)->registration_code;
  // With the cycle flag at its default of false the call succeeds and keeps the code.
  ASSERT_TRUE(settings::maybe_cycle_registration_code(conn));
  EXPECT_EQ(text("SELECT registration_code FROM app_settings"), first) << "cycling off";

  exec("UPDATE app_settings SET cycle_registration_code = 1");
  std::set<std::string> codes;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(settings::maybe_cycle_registration_code(conn));
    const auto code = text("SELECT registration_code FROM app_settings");
    // A cycled code has 12 characters from kRandomAlphabet, unlike the first code, which has 8
    // lowercase letters.
    EXPECT_EQ(code.size(), 12u);
    for (char c : code) EXPECT_NE(kt_util::password::kRandomAlphabet.find(c), std::string_view::npos) << code;
    codes.insert(code);
  }
  // A set drops duplicates, so a size of 3 means that each call made a new code.
  EXPECT_EQ(codes.size(), 3u);
}

TEST_F(AppSettings, SettingsTableOfAFreshRow) {
  auto row = *settings::get_or_create_app_settings(conn);
  auto table = web::data_row::AppSettingsData::from(row).to_value();
  ASSERT_EQ(table.as_array().size(), 7u);
  const auto& purge = table.as_array()[5];
  // The dump is compared as text, so the order of the keys is tested too.
  EXPECT_EQ(purge.dump_ordered(),
            R"j({"admin_default":5,"standard_user_default":5,"display":"purge system log events older than (days)",)j"
            R"j("hint":"Set the duration (in days) to keep system log events.","column":"log_file_purge_days",)j"
            R"j("type":"int","min":0,"max":90,"value":30})j");
  // The `value` key is present even when the setting is null.
  EXPECT_EQ(table.as_array()[6].find("value")->is_null(), true);
  EXPECT_EQ(web::data_row::UserSettingsData{}.to_value().dump_ordered(), R"({"settings":[]})");
}

}  // namespace
}  // namespace kt_app_lib::testing
