// The twelve tables of the database file, as data: names, columns in order, the kind of
// value each column holds, and the one foreign key an owned table has. The bootstrap
// builds its CREATE TABLE and CREATE INDEX statements from these definitions, so the
// definitions are the single source of the file's layout.
//
// Every table is created only when missing; an existing table is never altered to match,
// except for the late column app_settings.time_sync_address (late_column()).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kt_db::schema {

// What a column holds. Booleans are stored as 0 and 1, date-times as RFC 3339 text
// ending in "+00:00", JSON documents as their compact text.
enum class Kind : std::uint8_t { I32, U8, I64, Bool, String, DateTime, Json };

// The declared SQL type of a kind: "integer" or "text" (no lengths, so no limits).
std::string_view declared_type(Kind kind);

struct Column {
  std::string_view name;
  Kind kind;
  bool primary_key = false;  // the `id` column: NOT NULL PRIMARY KEY, no AUTOINCREMENT
};

struct Table {
  std::string_view name;
  std::span<const Column> columns;
  // FOREIGN KEY ("user_id") REFERENCES "user" ("id"), NO ACTION on delete and update.
  bool belongs_to_user = false;
};

struct Index {
  std::string_view name;
  std::string_view table;
  std::string_view column;
};

struct LateColumn {
  std::string_view table;
  std::string_view column;
  std::string_view type;
};

// The twelve tables in creation order (alphabetical).
std::span<const Table> tables();
// nullptr when there is no such table.
const Table* find_table(std::string_view name);
// The four non-unique indices on `recordable`, in creation order.
std::span<const Index> indices();
// The column added to databases made before it existed.
const LateColumn& late_column();

// An SQL identifier in double quotes (embedded quotes doubled).
std::string quote(std::string_view identifier);
// CREATE TABLE IF NOT EXISTS "t" ( "id" integer NOT NULL PRIMARY KEY, "c" text, ...
//   [, FOREIGN KEY ("user_id") REFERENCES "user" ("id") ON DELETE NO ACTION ON UPDATE NO ACTION] )
std::string create_table_sql(const Table& table);
// CREATE INDEX "name" ON "table" ("column"): neither UNIQUE nor IF NOT EXISTS.
std::string create_index_sql(const Index& index);
// ALTER TABLE "table" ADD COLUMN "column" type: no NOT NULL, no default.
std::string add_column_sql(std::string_view table, std::string_view column, std::string_view type);

}  // namespace kt_db::schema
