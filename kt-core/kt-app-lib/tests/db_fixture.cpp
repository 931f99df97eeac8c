/*
 * Sets up and clears away the database behind the fixture, and gives tests short ways to run SQL
 * on it. Failures are thrown as exceptions, because much of the work happens in the constructor's
 * initialisers and in functions that return a value, where a fatal assertion cannot be used.
 */
#include "db_fixture.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <unistd.h>

#include "kt_db/bootstrap.hpp"

namespace kt_app_lib::testing {
namespace {

// mkdtemp writes the chosen name over the X's, so it needs a writable string, which is then the
// result.
std::filesystem::path make_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kt_db_test.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

db::Connection open_db(const std::filesystem::path& path) {
  auto made = kt_db::maybe_create_database(path);
  if (!made) throw std::runtime_error(made.error().to_string());
  auto c = db::Connection::open(path);
  if (!c) throw std::runtime_error(c.error().to_string());
  return std::move(*c);
}

}  // namespace

// Members are built in the order of their declaration: the connection needs the path, and the path
// needs the directory. The clock is held after that, so the bootstrap still runs on the real one.
DbTest::DbTest()
    : dir(make_dir()), db_path(dir / "local" / "app.db"), conn(open_db(db_path)), secrets(dir / "local") {
  kit::time::set_clock(&clock);
  app.secrets = std::make_shared<db::Secrets>(dir / "local");
}

DbTest::~DbTest() {
  kit::time::set_clock(nullptr);
  // The error code keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

db::Connection DbTest::connect() {
  auto c = db::Connection::open(db_path);
  if (!c) throw std::runtime_error(c.error().to_string());
  return std::move(*c);
}

void DbTest::exec(const std::string& sql) { conn.raw().exec(sql); }

std::int64_t DbTest::scalar(const std::string& sql) {
  SQLite::Statement s(conn.raw(), sql);
  if (!s.executeStep()) throw std::runtime_error("no row: " + sql);
  return s.getColumn(0).getInt64();
}

std::string DbTest::text(const std::string& sql) {
  SQLite::Statement s(conn.raw(), sql);
  if (!s.executeStep()) throw std::runtime_error("no row: " + sql);
  return s.getColumn(0).isNull() ? "NULL" : s.getColumn(0).getString();
}

}  // namespace kt_app_lib::testing
