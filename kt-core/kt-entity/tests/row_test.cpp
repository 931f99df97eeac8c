/*
 * Checks the entity records against a real SQLite database: first that their field lists equal the
 * schema's columns, then how rows are decoded and values bound. The RowDb fixture creates the
 * tables from the same schema description that the first test compares with, so the two halves
 * rest on one source. Rows are inserted as raw SQL to put in values that the typed models could
 * not express, and read back through row::read.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "kt_db/schema.hpp"
#include "kt_entity/app_settings.hpp"
#include "kt_entity/layout.hpp"
#include "kt_entity/log_event.hpp"
#include "kt_entity/pid.hpp"
#include "kt_entity/recipe.hpp"
#include "kt_entity/recordable.hpp"
#include "kt_entity/row.hpp"
#include "kt_entity/setup.hpp"
#include "kt_entity/user.hpp"
#include "kt_entity/user_permissions.hpp"
#include "kt_entity/user_settings.hpp"

namespace kt_entity {
namespace {

template <class M>
std::vector<std::string> field_names() {
  std::vector<std::string> out;
  kit::for_each_field<M>([&](const auto& f, auto) { out.emplace_back(f.name); });
  return out;
}

// Returns void because ASSERT_NE needs it. A failed assertion leaves only this helper, so the
// tables after an unknown one are still checked.
template <class M>
void expect_matches_schema(std::string_view table) {
  const auto* t = kt_db::schema::find_table(table);
  ASSERT_NE(t, nullptr) << table;
  std::vector<std::string> columns;
  for (const auto& c : t->columns) columns.emplace_back(c.name);
  // Vectors compare element by element, so columns in a different order fail just like a missing
  // one.
  EXPECT_EQ(field_names<M>(), columns) << table;
}

TEST(EntityRows, RecordsMatchTheSchema) {
  expect_matches_schema<app_settings::Model>(app_settings::kTable);
  expect_matches_schema<layout::Model>(layout::kTable);
  expect_matches_schema<log_event::Model>(log_event::kTable);
  expect_matches_schema<pid::Model>(pid::kTable);
  expect_matches_schema<recipe::Model>(recipe::kTable);
  expect_matches_schema<recordable::Model>(recordable::kTable);
  expect_matches_schema<setup::Model>(setup::kTable);
  expect_matches_schema<user::Model>(user::kTable);
  expect_matches_schema<user_permissions::Model>(user_permissions::kTable);
  expect_matches_schema<user_settings::Model>(user_settings::kTable);
}

// GoogleTest builds a new fixture for each test, and with it a new in-memory database; rows never
// carry over, and ids can start at 1 again.
class RowDb : public ::testing::Test {
 protected:
  RowDb() : db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
    for (const auto& t : kt_db::schema::tables()) db.exec(kt_db::schema::create_table_sql(t));
  }
  // Reads the first row only; the query has to yield at least one.
  template <class M>
  std::expected<M, DbErr> read_one(const std::string& sql) {
    SQLite::Statement s(db, sql);
    EXPECT_TRUE(s.executeStep()) << sql;
    return row::read<M>(s);
  }
  SQLite::Database db;
};

// The same NULL in public is an error for the setup list row but an empty value for the full setup
// and for the layout list row.
TEST_F(RowDb, NullPublicFailsOnlyTheSetupListRow) {
  db.exec(R"(INSERT INTO setup (id, name, setup, timestamp, public) VALUES (1, 'a', '{"devices":[]}', )"
          R"('2024-03-01T09:30:00.250+00:00', NULL))");
  db.exec("INSERT INTO layout (id, name, public) VALUES (1, 'l', NULL)");
  auto small = read_one<setup::ModelSmall>("SELECT id, name, description, timestamp, public, user_id FROM setup");
  ASSERT_FALSE(small);
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_TRUE((small.error().is<kit::Case<"Type", std::string>>())) << kit::debug(small.error());
  auto full = read_one<setup::Model>("SELECT * FROM setup");
  ASSERT_TRUE(full) << kit::debug(full.error());
  EXPECT_FALSE(full->public_);
  EXPECT_EQ(setup::to_json(*full),
            R"({"id":1,"name":"a","setup":{"devices":[]},"sandbox_data":null,"description":null,)"
            R"("timestamp":"2024-03-01T09:30:00.250Z","public":null,"user_id":null})");
  auto lay = read_one<layout::ModelSmall>("SELECT id, name, description, timestamp, public, user_id FROM layout");
  ASSERT_TRUE(lay);
  EXPECT_FALSE(lay->public_);
}

TEST_F(RowDb, DecodingFailures) {
  // Two faults in one row: 300 does not fit a u8, whose largest value is 255, and the timestamp is
  // no date. The test does not tell which one is reported.
  db.exec("INSERT INTO log_event (id, kind, timestamp) VALUES (1, 300, 'yesterday')");
  db.exec("INSERT INTO setup (id, setup) VALUES (1, '{not json')");
  EXPECT_FALSE(read_one<log_event::Model>("SELECT id, kind, event, detail, user_id, timestamp FROM log_event"))
      << "u8 out of range or bad date";
  EXPECT_FALSE(read_one<setup::Model>("SELECT * FROM setup")) << "stored JSON that does not parse";
  // The table is empty; the UNION supplies a single row with an id and no user_id column, so the
  // read fails on the column and not for want of a row.
  EXPECT_FALSE(read_one<user_settings::Model>("SELECT id FROM user_settings UNION SELECT 1")) << "missing column";
}

TEST_F(RowDb, BoundValuesUseTheStoredForms) {
  SQLite::Statement ins(db, "INSERT INTO user (id, locked, created_at, username) VALUES (?, ?, ?, ?)");
  // Bind positions count from 1, whereas getColumn below counts from 0.
  row::bind(ins, 1, std::int32_t{5});
  row::bind(ins, 2, std::optional<bool>(true));
  row::bind(ins, 3, std::optional<DateTime>(DateTime{1709285400, 0}));
  row::bind(ins, 4, std::optional<std::string>());
  ins.exec();
  SQLite::Statement q(db, "SELECT locked, created_at, username IS NULL FROM user");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getInt(), 1);
  // The stored form spells UTC as +00:00, unlike the Z of the JSON form.
  EXPECT_EQ(q.getColumn(1).getString(), "2024-03-01T09:30:00+00:00");
  // An empty optional is bound as SQL NULL, not as an empty string.
  EXPECT_EQ(q.getColumn(2).getInt(), 1);
}

}  // namespace
}  // namespace kt_entity
