/*
 * Pins the JSON text of the entity records, the errors for malformed uploads, and the small rules
 * around reserved names and active models. Most JSON checks compare whole strings, so key order,
 * explicit nulls and the absence of spaces are all part of what is fixed. Uploads run through
 * from_json and, when that succeeds, back through to_json, which shows in one string what was read
 * and what was defaulted. No database is involved; values are built in memory.
 */
#include <gtest/gtest.h>

#include "kt_entity/activatable.hpp"
#include "kt_entity/app_settings.hpp"
#include "kt_entity/layout.hpp"
#include "kt_entity/log_event.hpp"
#include "kt_entity/recipe.hpp"
#include "kt_entity/recordable.hpp"
#include "kt_entity/setup.hpp"
#include "kt_entity/user.hpp"
#include "kt_entity/user_permissions.hpp"

namespace kt_entity {
namespace {

DateTime at(std::int64_t seconds, std::uint32_t nanos = 0) { return DateTime{seconds, nanos}; }
// 2024-03-01T09:30:00Z
constexpr std::int64_t kMar1 = 1709285400;

// The full model carries a hash on purpose, so the test fails if the conversion to the list row
// ever lets it through.
TEST(EntityJson, UserListRowHasElevenKeysAndNoHash) {
  user::Model m;
  m.id = 3;
  m.username = "ann";
  m.password_hash = "pbkdf2:sha256:1$salt$abc";
  m.created_at = at(kMar1);
  const auto json = user::to_json(user::ModelSmall::from(m));
  EXPECT_EQ(json,
            R"({"id":3,"created_at":"2024-03-01T09:30:00Z","locked":null,"username":"ann","email":null,)"
            R"("password_last_updated":null,"password_update_requested":null,"password_update_granted":null,)"
            R"("failed_login_count":null,"failed_login_lockout_start":null,"role":null})");
  // Follows from the comparison above, but keeps guarding the hash if the expected text is later
  // edited.
  EXPECT_EQ(json.find("password_hash"), std::string::npos);
}

// The fraction has 0, 3, 6 or 9 digits, the shortest group that loses nothing: 250'000'000 ns
// prints as .250, 125'000 ns needs six digits and prints as .000125, and 1 ns needs all nine.
TEST(EntityJson, DateTimeFractionDigits) {
  struct Case {
    std::uint32_t nanos;
    const char* text;
  } cases[] = {{0, "2024-03-01T09:30:00Z"},
               {250'000'000, "2024-03-01T09:30:00.250Z"},
               {125'000, "2024-03-01T09:30:00.000125Z"},
               {1, "2024-03-01T09:30:00.000000001Z"}};
  for (const auto& c : cases) {
    log_event::Model m;
    m.id = 1;
    m.timestamp = at(kMar1, c.nanos);
    EXPECT_EQ(log_event::to_json(m),
              std::string(R"({"id":1,"kind":null,"event":null,"detail":null,"timestamp":")") + c.text +
                  R"(","user_id":null})")
        << c.nanos;
  }
}

// The stored setup appears as a nested object, not as a quoted string with escapes.
TEST(EntityJson, SetupJsonFieldsAreEmbeddedValues) {
  setup::Model m;
  m.id = 2;
  m.setup = *kit::parse_json(R"({"devices":[]})");
  EXPECT_EQ(setup::to_json(m),
            R"({"id":2,"name":null,"setup":{"devices":[]},"sandbox_data":null,"description":null,)"
            R"("timestamp":null,"public":null,"user_id":null})");
  // The short form has no setup or sandbox_data, so its text lacks those keys altogether instead
  // of showing them as null.
  setup::ModelSmall s{4, "a", std::nullopt, std::nullopt, true, 5};
  EXPECT_EQ(setup::to_json(s), R"({"id":4,"name":"a","description":null,"timestamp":null,"public":true,"user_id":5})");
}

TEST(EntityJson, UploadedModelFiles) {
  struct Case {
    const char* name;
    bool ok;
    // A plain function pointer, which lets one table drive three record types; the lambdas below
    // must stay without captures to convert to it.
    std::string (*run)(std::string_view);
    const char* text;
    const char* expect;  // to_json of the result, or the error text
  };
  // Folds success and failure into one string, so the table can hold a single expected text for
  // either outcome.
  auto setup_run = [](std::string_view t) -> std::string {
    auto m = setup::from_json(t);
    return m ? setup::to_json(*m) : std::string(m.error().text());
  };
  auto layout_run = [](std::string_view t) -> std::string {
    auto m = layout::from_json(t);
    return m ? layout::to_json(*m) : std::string(m.error().text());
  };
  auto recipe_run = [](std::string_view t) -> std::string {
    auto m = recipe::from_json(t);
    return m ? recipe::to_json(*m) : std::string(m.error().text());
  };
  // Unknown keys are skipped, yet a repeated known key is an error, and null is accepted for a
  // boolean where 1 is not. The offset case shows times being normalised to UTC: 11:30 at +02:00
  // comes out as 09:30Z.
  const Case cases[] = {
      {"setup id, name and an unknown key", true, setup_run, R"({"id":7,"name":"x","zzz":[1,2]})",
       R"({"id":7,"name":"x","setup":null,"sandbox_data":null,"description":null,"timestamp":null,"public":null,"user_id":null})"},
      {"layout without id", false, layout_run, R"({"name":"x"})", "missing field `id`"},
      {"layout with a string id", false, layout_run, R"({"id":"7"})",
       "invalid type: string \"7\", expected i32"},
      {"recipe public as 1", false, recipe_run, R"({"id":1,"public":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"recipe public null", true, recipe_run, R"({"id":1,"public":null})",
       R"({"id":1,"name":null,"code":null,"setup":null,"sandbox_data":null,"description":null,"timestamp":null,"public":null,"user_id":null,"layout":null})"},
      {"repeated key", false, setup_run, R"({"id":1,"name":"a","name":"b"})", "duplicate field `name`"},
      {"timestamp with an offset", true, layout_run, R"({"id":1,"timestamp":"2024-03-01T11:30:00+02:00"})",
       R"({"id":1,"name":null,"layout":null,"description":null,"timestamp":"2024-03-01T09:30:00Z","public":null,"user_id":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.text), c.expect) << c.name;
}

// The id of 5 in the text must not reach the model, while the purge days next to it must. Keys
// left out of the text come back empty or false.
TEST(EntityJson, AppSettingsFormIgnoresId) {
  auto m = app_settings::from_json(R"({"id":5,"log_file_purge_days":10})");
  // Has to stop the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->id, 0);
  EXPECT_EQ(m->log_file_purge_days, 10);
  EXPECT_FALSE(m->registration_code);
  EXPECT_FALSE(m->cycle_registration_code);
  EXPECT_FALSE(m->time_sync_address);
  auto d = app_settings::Model::new_cfr21("abcdefgh");
  EXPECT_EQ(d.id, 1);
  EXPECT_EQ(d.password_expiration_days, 365);
  EXPECT_EQ(d.log_file_purge_days, 30);
}

// Only dk disappears from the text when it is absent; n, t and v are written as null. Hence the
// first sample has no dk key and the second shows three nulls.
TEST(EntityJson, SamplesLeaveOutAnAbsentDevice) {
  recordable::ModelSmallNamed user;
  user.n = "p";
  user.t = 5;
  user.v = *kit::parse_json("1.5");
  EXPECT_EQ(recordable::to_json(user), R"({"n":"p","t":5,"v":1.5})");
  recordable::ModelSmallNamed dev;
  dev.dk = 3;
  EXPECT_EQ(recordable::to_json(dev), R"({"dk":3,"n":null,"t":null,"v":null})");
}

TEST(EntityJson, ActivatableModel) {
  recipe::Model r;
  r.id = 9;
  r.name = "brew";
  ActivatableModel a(r);
  EXPECT_FALSE(a.sandbox_data());
  EXPECT_EQ(a.name(), "brew");
  // The wrapper must add nothing of its own: its text equals that of the recipe it holds.
  EXPECT_EQ(a.to_json(), recipe::to_json(r));
  EXPECT_TRUE(a.as_recipe());
}

TEST(EntityNames, ReservedUsernames) {
  struct Case {
    const char* name;
    bool reserved;
  } cases[] = {{"admin", true}, {"guest", true}, {"Admin", false}, {"admin ", false}, {"administrator", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(user::is_reserved_username(c.name), c.reserved) << c.name;
}

// Walks one column through its states: Unset on a fresh model, Set after set(), Unchanged when it
// came from an existing row.
TEST(EntityActive, SlotsFollowSetAndTake) {
  user::ActiveModel a;
  EXPECT_EQ(a.slot(&user::Model::username), Slot::Unset);
  a.set(&user::Model::username, std::string("bob"));
  EXPECT_EQ(a.slot(&user::Model::username), Slot::Set);
  EXPECT_EQ(a.get(&user::Model::username), "bob");
  user::Model row;
  row.id = 4;
  auto b = user::ActiveModel::from_model(row);
  // The role is null in the row and still counts as Unchanged, so Unset means "no value given",
  // not "null".
  EXPECT_EQ(b.slot(&user::Model::role), Slot::Unchanged);
  // Taking a value empties the slot, so a second look finds it Unset.
  EXPECT_EQ(b.take(&user::Model::id), 4);
  EXPECT_EQ(b.slot(&user::Model::id), Slot::Unset);
}

}  // namespace
}  // namespace kt_entity
