#include "kt_db/bootstrap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <fmt/format.h>

#include "common/io.hpp"
#include "common/system/settings.hpp"
#include "kit/log.hpp"

namespace kt_db {
namespace {

constexpr std::string_view kTarget = "kt_db";

// Creates `dir` with its missing parents (0777 before the umask), one mkdir at a time,
// so a failure is the operating system's own: a plain file in the way is "File exists"
// from the mkdir that meets it. A directory that already exists (or that another
// process made meanwhile) is fine.
std::expected<void, common::io::Error> create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_dir_all(dir.parent_path()); !parent) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    err = errno;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(common::io::Error::os(err));
}

// Creates the directory with its parents and the empty file. The file holds password
// hashes and the audit log, so it is readable by its owner only (0600); SQLite gives
// its journal files the same mode. It is opened without O_TRUNC: the path counts as
// missing whenever stat() fails, also for reasons other than absence (a parent that
// cannot be searched, an overflowing size on a 32-bit build), and truncating a database
// that is in fact there would lose it. SQLite takes a zero-length file as empty.
std::expected<void, common::io::Error> create_empty_file(const std::filesystem::path& path) {
  if (path.has_parent_path())
    if (auto dir = create_dir_all(path.parent_path()); !dir) return dir;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(common::io::Error::os(errno));
  ::close(fd);
  return {};
}

// Opens the existing file read-write (never creating it; that is the step above) with
// foreign keys enforced, as every connection of the system is. Reading the schema
// version makes a file that is not a database fail here rather than at the first table.
std::expected<SQLite::Database, std::string> connect(const std::filesystem::path& path) {
  try {
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA foreign_keys = ON");
    SQLite::Statement version(db, "PRAGMA schema_version");
    version.executeStep();
    return db;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The schema steps in one transaction: a first start then writes the schema with one
// journal sync instead of one per statement (fifteen syncs took a third of a second on
// a loaded disk, before the servers could start), and a start cut short leaves no half
// schema. A statement that fails inside it (an index that exists) undoes only itself.
// Should SQLite have rolled the transaction back on its own (a full disk, an I/O error)
// or the commit fail, the steps run again one by one, as without a transaction.
std::expected<void, Error> create_tables_at_once(SQLite::Database& db) {
  try {
    db.exec("BEGIN");
  } catch (const std::exception&) {
    return create_tables(db);
  }
  auto result = create_tables(db);
  if (::sqlite3_get_autocommit(db.getHandle()) == 0) {
    try {
      db.exec("COMMIT");
      return result;
    } catch (const std::exception& e) {
      kit::log::error(kTarget, "Error: {}", e.what());
      try {
        db.exec("ROLLBACK");
      } catch (const std::exception&) {
        // Already rolled back by the failed commit.
      }
    }
  }
  return create_tables(db);
}

}  // namespace

std::string Error::to_string() const {
  if (const auto* c = get_if<CreateFile>()) return fmt::format("Error creating database: {}.", c->value);
  if (const auto* c = get_if<Connect>()) return fmt::format("Unable to connect to database! {}", c->value);
  return fmt::format("Error: {}", get_if<CreateTable>()->value);
}

std::expected<void, Error> create_table(SQLite::Database& db, const schema::Table& table) {
  try {
    db.exec(schema::create_table_sql(table));
  } catch (const std::exception& e) {
    Error error = CreateTable{e.what()};
    kit::log::error(kTarget, "{}", error.to_string());
    return std::unexpected(std::move(error));
  }
  kit::log::info(kTarget, "Created or verified table: {}", table.name);
  return {};
}

void add_column_if_not_exists(SQLite::Database& db, std::string_view table,
                              std::string_view column, std::string_view type) {
  try {
    db.exec(schema::add_column_sql(table, column, type));
  } catch (const std::exception&) {
    // Expected whenever the column exists already (or the table is missing).
  }
}

bool create_index(SQLite::Database& db, const schema::Index& index) {
  try {
    db.exec(schema::create_index_sql(index));
  } catch (const std::exception& e) {
    kit::log::warn(kTarget, "Error creating index: {}", e.what());
    return false;
  }
  kit::log::info(kTarget, "Created index {} on table {}", index.name, index.table);
  return true;
}

std::expected<void, Error> create_tables(SQLite::Database& db) {
  std::expected<void, Error> result;
  for (const auto& table : schema::tables()) {
    auto created = create_table(db, table);
    if (!created && result) result = std::move(created);
  }
  const auto& late = schema::late_column();
  add_column_if_not_exists(db, late.table, late.column, late.type);
  for (const auto& index : schema::indices()) create_index(db, index);
  return result;
}

std::expected<void, Error> maybe_create_database(const std::filesystem::path& db_path) {
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0) {
    kit::log::info(kTarget, "Database not found...creating empty file.");
    if (auto created = create_empty_file(db_path); !created) {
      // The full OS error (Os { code, kind, message }), not only its text.
      Error error = CreateFile{created.error().debug()};
      kit::log::error(kTarget, "{}", error.to_string());
      return std::unexpected(std::move(error));
    }
  }

  auto db = connect(db_path);
  if (!db) {
    Error error = Connect{db.error()};
    kit::log::error(kTarget, "{}", error.to_string());
    return std::unexpected(std::move(error));
  }
  return create_tables_at_once(*db);  // the connection closes on return
}

std::expected<void, Error> maybe_create_database() {
  return maybe_create_database(common::system::SystemSettings::read().database_path());
}

}  // namespace kt_db
