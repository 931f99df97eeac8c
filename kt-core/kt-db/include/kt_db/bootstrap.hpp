// The database bootstrap: makes sure, once at every plain start, that the database file
// exists and holds the twelve tables, the late column and the four indices.
//
// It runs on the process entry's task before any other thread or task exists, so its
// file-system and SQLite calls are plain blocking calls. It writes and deletes no rows
// and never changes an existing table (except for adding the late column). Progress
// and every failure are logged with the target "kt_db" (info for progress, warning for
// an index that cannot be created, error for a file, connection or table failure); the
// returned value says the same for callers that care, and the process entry ignores it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kit/enum.hpp"
#include "kt_db/schema.hpp"

namespace SQLite {
class Database;
}

namespace kt_db {

using CreateFile = kit::Case<"CreateFile", std::string>;    // the directory or the file
using Connect = kit::Case<"Connect", std::string>;
using CreateTable = kit::Case<"CreateTable", std::string>;

// Display texts are the log lines: "Error creating database: {os error}.",
// "Unable to connect to database! {sqlite error}", "Error: {sqlite error}".
struct Error : kit::Enum<CreateFile, Connect, CreateTable> {
  using Enum::Enum;
  std::string to_string() const;
};

// The whole bootstrap for the database file at `db_path` (the application root joined
// with local/app.db):
// 1. When the path cannot be stat'ed, creates its directory (with missing parents) and
//    an empty file; a failure there ends the bootstrap (CreateFile).
// 2. Opens the file read-write without creating it, with foreign keys enforced; a
//    failure ends the bootstrap (Connect).
// 3. create_tables(), all in one transaction (one journal sync on a first start), then
//    closes the connection.
// Succeeds when the tables were created or verified (index failures are warnings: an
// index that already exists fails to be created at every later start).
std::expected<void, Error> maybe_create_database(const std::filesystem::path& db_path);
// The bootstrap as the process entry runs it: the settings are read anew from the file
// found from the working directory (the built-in defaults when it is missing or invalid)
// and the database goes to their database_path(); nothing is handed over by the caller.
std::expected<void, Error> maybe_create_database();

// The twelve tables, then the late column, then the four indices; a failing step never
// stops the later ones. The error is the first table failure.
std::expected<void, Error> create_tables(SQLite::Database& db);
// CREATE TABLE IF NOT EXISTS from the table's definition; logs
// "Created or verified table: {name}" or "Error: {error}".
std::expected<void, Error> create_table(SQLite::Database& db, const schema::Table& table);
// ALTER TABLE ... ADD COLUMN, whose outcome is ignored: SQLite has no IF NOT EXISTS for
// columns, and the duplicate-column failure is what limits it to older databases.
void add_column_if_not_exists(SQLite::Database& db, std::string_view table,
                              std::string_view column, std::string_view type);
// CREATE INDEX (not IF NOT EXISTS); logs "Created index {name} on table {table}" or,
// as a warning, "Error creating index: {error}". Returns whether it was created.
bool create_index(SQLite::Database& db, const schema::Index& index);

}  // namespace kt_db
