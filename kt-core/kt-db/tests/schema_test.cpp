/*
 * Checks the schema description and the SQL text generated from it, without opening a database.
 * The tests pin the table order, the rules that hold across the tables, and the exact statements.
 * The bootstrap tests rely on the same table names, order and ownership flags, so a schema change
 * usually has to be made in both places.
 */
#include "kt_db/schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kt_db::schema {
namespace {

// layout comes before user, which it references; SQLite accepts a reference to a table that does
// not exist yet.
TEST(KtDbSchema, TablesInCreationOrder) {
  std::vector<std::string> names;
  for (const auto& t : tables()) names.emplace_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"app_settings", "layout", "log_event", "password_reset_request", "pid", "recipe",
                                             "recordable", "revoked_session", "setup", "user", "user_permissions",
                                             "user_settings"}));
}

TEST(KtDbSchema, EveryTableStartsWithItsKeyAndOnlyTheAccountLevelTablesOwnNothing) {
  for (const auto& t : tables()) {
    SCOPED_TRACE(std::string(t.name));
    ASSERT_FALSE(t.columns.empty());
    EXPECT_EQ(t.columns.front().name, "id");
    EXPECT_TRUE(t.columns.front().primary_key);
    // The key is the first column alone, never a composite one.
    for (std::size_t i = 1; i < t.columns.size(); ++i) EXPECT_FALSE(t.columns[i].primary_key);
    bool has_user_id = false;
    for (const auto& c : t.columns) has_user_id |= c.name == "user_id";
    // The flag and the column must agree, since the flag is what tells whether a table refers to
    // user.
    EXPECT_EQ(t.belongs_to_user, has_user_id);
    EXPECT_EQ(t.belongs_to_user, t.name != "user" && t.name != "app_settings" && t.name != "revoked_session" &&
                                     t.name != "password_reset_request");
  }
}

TEST(KtDbSchema, StatementsFollowTheFixedForm) {
  struct Case {
    std::string got;
    const char* want;
  };
  // find_table gives null for an unknown name, so the names dereferenced here must exist. Tables
  // use IF NOT EXISTS and indices do not, which is why a second start warns about each index. In
  // the last case the inner quote is doubled: a"b becomes "a""b".
  const Case cases[] = {
      {create_table_sql(*find_table("user_settings")),
       "CREATE TABLE IF NOT EXISTS \"user_settings\" ( \"id\" integer NOT NULL PRIMARY KEY, "
       "\"user_id\" integer, FOREIGN KEY (\"user_id\") REFERENCES \"user\" (\"id\") ON DELETE NO "
       "ACTION ON UPDATE NO ACTION )"},
      {create_table_sql(*find_table("revoked_session")),
       "CREATE TABLE IF NOT EXISTS \"revoked_session\" ( \"id\" text NOT NULL PRIMARY KEY, \"expires_at\" integer )"},
      {create_index_sql(indices()[0]),
       "CREATE INDEX \"idx-recordable-device_id\" ON \"recordable\" (\"device_id\")"},
      {add_column_sql("app_settings", "time_sync_address", "text"),
       "ALTER TABLE \"app_settings\" ADD COLUMN \"time_sync_address\" text"},
      {quote("a\"b"), "\"a\"\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(KtDbSchema, DeclaredTypes) {
  struct Case {
    Kind kind;
    const char* type;
  };
  const Case cases[] = {{Kind::I32, "integer"}, {Kind::U8, "integer"},   {Kind::I64, "integer"},
                        {Kind::Bool, "integer"}, {Kind::String, "text"}, {Kind::DateTime, "text"},
                        {Kind::Json, "text"}};
  for (const auto& c : cases) EXPECT_EQ(declared_type(c.kind), c.type) << static_cast<int>(c.kind);
}

// "user" exists but "users" does not, so a near match is not accepted.
TEST(KtDbSchema, UnknownTableIsNotFound) { EXPECT_EQ(find_table("users"), nullptr); }

}  // namespace
}  // namespace kt_db::schema
