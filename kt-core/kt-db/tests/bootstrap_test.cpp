/*
 * Runs maybe_create_database against real SQLite files in a temporary directory and checks the
 * result, the schema it leaves behind and the log lines it writes. The fixture supplies a fresh
 * root, a database path inside a directory that does not exist yet, and a log capture that
 * take_lines drains. Tests usually prepare the path, run the bootstrap, then open the file through
 * a second connection and compare sqlite_master with the expected statements. Tests that run the
 * bootstrap twice and check the second run's log call take_lines between the runs, because
 * captured lines pile up until they are taken.
 */
#include "kt_db/bootstrap.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/rerun.hpp"
#include "kit/log.hpp"

namespace kt_db {
namespace {

namespace fs = std::filesystem;

// What a database made from scratch holds, as SQLite records the statements.
const std::map<std::string, std::string> kTableSql = {
    {"app_settings",
     R"(CREATE TABLE "app_settings" ( "id" integer NOT NULL PRIMARY KEY, "registration_code" text, )"
     R"("cycle_registration_code" integer, "password_expiration_days" integer, )"
     R"("allowed_failed_login_attempts" integer, "failed_login_lockout_min" integer, )"
     R"("log_file_purge_days" integer, "time_sync_address" text ))"},
    {"layout",
     R"(CREATE TABLE "layout" ( "id" integer NOT NULL PRIMARY KEY, "name" text, "layout" text, )"
     R"("description" text, "timestamp" text, "public" integer, "user_id" integer, )"
     R"(FOREIGN KEY ("user_id") REFERENCES "user" ("id") ON DELETE NO ACTION ON UPDATE NO ACTION ))"},
    {"log_event",
     R"(CREATE TABLE "log_event" ( "id" integer NOT NULL PRIMARY KEY, "kind" integer, "event" text, )"
     R"("detail" text, "timestamp" text, "user_id" integer, )"
     R"(FOREIGN KEY ("user_id") REFERENCES "user" ("id") ON DELETE NO ACTION ON UPDATE NO ACTION ))"},
    {"password_reset_request",
     R"(CREATE TABLE "password_reset_request" ( "id" integer NOT NULL PRIMARY KEY, "browser" text ))"},
    {"pid",
     R"(CREATE TABLE "pid" ( "id" integer NOT NULL PRIMARY KEY, "name" text, "pid" text, )"
     R"("description" text, "timestamp" text, "public" integer, "user_id" integer, )"
     R"(FOREIGN KEY ("user_id") REFERENCES "user" ("id") ON DELETE NO ACTION ON UPDATE NO ACTION ))"},
    {"recipe",
     R"(CREATE TABLE "recipe" ( "id" integer NOT NULL PRIMARY KEY, "name" text, "code" text, )"
     R"("setup" text, "sandbox_data" text, "description" text, "timestamp" text, "public" integer, )"
     R"("user_id" integer, "layout" text, )"
     R"(FOREIGN KEY ("user_id") REFERENCES "user" ("id") ON DELETE NO ACTION ON UPDATE NO ACTION ))"},
    {"recordable",
     R"(CREATE TABLE "recordable" ( "id" integer NOT NULL PRIMARY KEY, "device_id" integer, )"
     R"("user_id" integer, "name" text, "timestamp" integer, "value" text, )"
     R"(FOREIGN KEY ("user_id") REFERENCES "user" ("id") ON DELETE NO ACTION ON UPDATE NO ACTION ))"},
    {"revoked_session",
     R"(CREATE TABLE "revoked_session" ( "id" text NOT NULL PRIMARY KEY, "expires_at" integer ))"},
    {"setup",
     R"(CREATE TABLE "setup" ( "id" integer NOT NULL PRIMARY KEY, "name" text, "setup" text, )"
     R"("sandbox_data" text, "description" text, "timestamp" text, "public" integer, "user_id" integer, )"
     R"(FOREIGN KEY ("user_id") REFERENCES "user" ("id") ON DELETE NO ACTION ON UPDATE NO ACTION ))"},
    {"user",
     R"(CREATE TABLE "user" ( "id" integer NOT NULL PRIMARY KEY, "created_at" text, "locked" integer, )"
     R"("username" text, "email" text, "password_hash" text, "password_last_updated" text, )"
     R"("password_update_requested" integer, "password_update_granted" integer, )"
     R"("failed_login_count" integer, "failed_login_lockout_start" text, "role" integer ))"},
    {"user_permissions",
     R"(CREATE TABLE "user_permissions" ( "id" integer NOT NULL PRIMARY KEY, )"
     R"("can_update_application" integer, "can_modify_hub_datetime" integer, )"
     R"("can_delete_recipe_logs" integer, "can_download_recipe_logs" integer, )"
     R"("can_modify_recipes" integer, "can_modify_libraries" integer, "user_id" integer, )"
     R"(FOREIGN KEY ("user_id") REFERENCES "user" ("id") ON DELETE NO ACTION ON UPDATE NO ACTION ))"},
    {"user_settings",
     R"(CREATE TABLE "user_settings" ( "id" integer NOT NULL PRIMARY KEY, "user_id" integer, )"
     R"(FOREIGN KEY ("user_id") REFERENCES "user" ("id") ON DELETE NO ACTION ON UPDATE NO ACTION ))"},
};

// All four indices are on recordable. Maps compare by name, so these checks say nothing about
// creation order; the log lines in the tests cover that.
const std::map<std::string, std::string> kIndexSql = {
    {"idx-recordable-device_id", R"(CREATE INDEX "idx-recordable-device_id" ON "recordable" ("device_id"))"},
    {"idx-recordable-user_id", R"(CREATE INDEX "idx-recordable-user_id" ON "recordable" ("user_id"))"},
    {"idx-recordable-name", R"(CREATE INDEX "idx-recordable-name" ON "recordable" ("name"))"},
    {"idx-recordable-timestamp", R"(CREATE INDEX "idx-recordable-timestamp" ON "recordable" ("timestamp"))"},
};

// In the order the bootstrap logs them, one per table, with the tag that take_lines puts in front.
// The text is the same whether the table was made or already there, so the list serves both a
// first and a later start.
const std::vector<std::string> kTableLines = {
    "I Created or verified table: app_settings",     "I Created or verified table: layout",
    "I Created or verified table: log_event",
    "I Created or verified table: password_reset_request", "I Created or verified table: pid",
    "I Created or verified table: recipe",           "I Created or verified table: recordable",
    "I Created or verified table: revoked_session",  "I Created or verified table: setup",
    "I Created or verified table: user",
    "I Created or verified table: user_permissions", "I Created or verified table: user_settings",
};

// Owns its strings, so a line stays valid after the log callback that delivered the record has
// returned.
struct LogLine {
  kit::log::Level level;
  std::string target;
  std::string message;
};

// Gives each test its own root directory and log capture, and undoes both afterwards. The capture
// is installed through kit::log's free functions and points at this object, so it must not outlive
// the fixture.
class KtDbBootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/kt_db_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The "local" directory is deliberately not made here: a first start has to create it, and
    // tests that need it beforehand create it themselves.
    db_path_ = root_ / "local" / "app.db";
    // The expected lines include Info ones, so the filter must let that level through.
    kit::log::set_filter("info");
    // The callback holds `this` and shares lines_ with take_lines, hence the lock on both sides.
    kit::log::set_capture([this](const kit::log::Record& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
  void TearDown() override {
    // Goes first, so that nothing logged later can reach a fixture that is being destroyed.
    kit::log::set_capture({});
    std::error_code ec;
    // Gives the owner its rights on the root back, without descending into it, so that the removal
    // can work. Both calls take an error code, so a failed clean-up does not throw out of the
    // teardown.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  // The captured lines as "I text" / "W text" / "E text", all checked to carry kt_db.
  std::vector<std::string> take_lines() {
    // Hands over what was captured since the previous call and empties the store. Calling it and
    // ignoring the result is how a test discards the lines of its set-up.
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      EXPECT_EQ(l.target, "kt_db") << l.message;
      // A Warn record with the message "Error creating index: x" becomes "W Error creating index:
      // x". Any level other than these three gives '?', which then fails the comparison with the
      // expected lines.
      const char tag = l.level == kit::log::Level::Info   ? 'I'
                       : l.level == kit::log::Level::Warn ? 'W'
                       : l.level == kit::log::Level::Error ? 'E'
                                                           : '?';
      out.push_back(std::string(1, tag) + " " + l.message);
    }
    lines_.clear();
    return out;
  }

  // The schema's own statements; SQLite's automatic index of a text primary key has none.
  static std::map<std::string, std::string> schema_sql(SQLite::Database& db, const char* type) {
    // Keyed by name, so the order in which SQLite returns the rows does not matter.
    std::map<std::string, std::string> out;
    SQLite::Statement q(db, "SELECT name, sql FROM sqlite_master WHERE type = ? AND sql IS NOT NULL");
    // The callers pass "table" or "index", the values sqlite_master uses in its type column.
    q.bind(1, type);
    while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getString();
    return out;
  }

  fs::path root_;
  fs::path db_path_;
  // Guards lines_.
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// Takes the first list by value, so shared constants such as kTableLines can be passed and stay
// unchanged.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(KtDbBootstrap, FirstStartCreatesTheFileTheTablesAndTheIndices) {
  // Makes sure the run below really starts without the parent directory, so that creating it is
  // part of what is tested.
  ASSERT_FALSE(fs::exists(root_ / "local"));
  auto result = maybe_create_database(db_path_);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_TRUE(fs::is_regular_file(db_path_));
  // Password hashes and the audit log: readable by the owner only, whatever the umask.
  EXPECT_EQ(fs::status(db_path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A read-only open does not create a missing file, so the check cannot produce the database it
  // is looking for.
  SQLite::Database db(db_path_.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(schema_sql(db, "table"), kTableSql);
  EXPECT_EQ(schema_sql(db, "index"), kIndexSql);

  // The late column was already part of the new table: its ALTER failed silently.
  EXPECT_EQ(take_lines(),
            concat(concat({"I Database not found...creating empty file."}, kTableLines),
                   {"I Created index idx-recordable-device_id on table recordable",
                    "I Created index idx-recordable-user_id on table recordable",
                    "I Created index idx-recordable-name on table recordable",
                    "I Created index idx-recordable-timestamp on table recordable"}));
}

// Without arguments the bootstrap reads settings.toml itself, searching upwards from the
// working directory, and puts the database under the root that file names.
TEST_F(KtDbBootstrap, WithoutArgumentsTheSettingsFileNamesTheDatabase) {
  // Two levels below settings.toml, so the file is found only by climbing through both
  // directories.
  const fs::path work = root_ / "work" / "deeper";
  fs::create_directories(work);
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before the bootstrap reads it. With this root, the database is expected at
  // root_/local/app.db, the same place as db_path_.
  std::ofstream(root_ / "settings.toml") << "root = \"" << root_.string() << R"("
[servers]
http = ["127.0.0.1", 5000]
ws = ["127.0.0.1", 8080]
tcp = ["127.0.0.1", 59000]
[settings]
can = { interface = "can0" }
db = { recordable_limit = 1 }
devices = { timeout_ms = 1 }
recipe = {}
serial = {}
ws = { live_interval_ms = 1, recordable_interval_ms = 1 }
[deployment]
rpi = false
)";
  // Remembers the working directory before it changes and restores it when the test body ends,
  // also when an ASSERT returns early. This happens before TearDown, so the process is no longer
  // inside the tree being removed, and later tests start from the usual directory.
  struct CwdGuard {
    fs::path old = fs::current_path();
    ~CwdGuard() { fs::current_path(old); }
  } guard;
  fs::current_path(work);

  auto result = maybe_create_database();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_TRUE(fs::is_regular_file(db_path_));
  SQLite::Database db(db_path_.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(schema_sql(db, "table"), kTableSql);
  const auto lines = take_lines();  // also checks that nothing but kt_db logged
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "I Database not found...creating empty file.");
}

TEST_F(KtDbBootstrap, SecondStartChangesNothingAndKeepsRows) {
  ASSERT_TRUE(maybe_create_database(db_path_));
  {
    // The inner scope closes this connection before the bootstrap opens the file again.
    SQLite::Database db(db_path_.string(), SQLite::OPEN_READWRITE);
    // Leaves out id: an integer primary key is SQLite's row id, so the first row of the empty
    // table gets 1, the value checked below.
    db.exec("INSERT INTO user (username, role) VALUES ('admin', 2)");
  }
  // Discards the first start's lines, so that the comparison at the end sees the second start
  // alone.
  take_lines();

  auto again = maybe_create_database(db_path_);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();

  SQLite::Database db(db_path_.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(schema_sql(db, "table"), kTableSql);
  EXPECT_EQ(schema_sql(db, "index"), kIndexSql);
  SQLite::Statement q(db, "SELECT id, username, role FROM user");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getInt(), 1);
  EXPECT_EQ(q.getColumn(1).getString(), "admin");
  EXPECT_EQ(q.getColumn(2).getInt(), 2);
  // No second row: the bootstrap neither duplicated the user nor added one of its own.
  EXPECT_FALSE(q.executeStep());

  // Each existing index makes its CREATE INDEX fail: a warning, not an error.
  EXPECT_EQ(take_lines(),
            concat(kTableLines,
                   {"W Error creating index: index idx-recordable-device_id already exists",
                    "W Error creating index: index idx-recordable-user_id already exists",
                    "W Error creating index: index idx-recordable-name already exists",
                    "W Error creating index: index idx-recordable-timestamp already exists"}));
}

TEST_F(KtDbBootstrap, AddsTheLateColumnToAnOlderSettingsTable) {
  // The table is made by hand before the bootstrap runs, so the directory has to exist first.
  fs::create_directories(db_path_.parent_path());
  {
    SQLite::Database db(db_path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Three of the eight columns a new table has. The CREATE TABLE IF NOT EXISTS of the bootstrap
    // skips a table that exists whatever its columns are, so the late column can only come from
    // the separate ALTER TABLE.
    db.exec(R"(CREATE TABLE "app_settings" ( "id" integer NOT NULL PRIMARY KEY, )"
            R"("registration_code" text, "log_file_purge_days" integer ))");
    db.exec("INSERT INTO app_settings VALUES (1, 'code', 30)");
  }
  ASSERT_TRUE(maybe_create_database(db_path_));

  SQLite::Database db(db_path_.string(), SQLite::OPEN_READONLY);
  // notnull is quoted because it is also an SQLite keyword.
  SQLite::Statement info(db, "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('app_settings')");
  std::vector<std::string> columns;
  while (info.executeStep()) {
    columns.push_back(info.getColumn(0).getString());
    // The late column must be nullable and have no default, as existing rows have no value for it.
    if (columns.back() == "time_sync_address") {
      EXPECT_STRCASEEQ(info.getColumn(1).getString().c_str(), "text");
      EXPECT_EQ(info.getColumn(2).getInt(), 0);
      EXPECT_TRUE(info.getColumn(3).isNull());
    }
  }
  // ADD COLUMN appends, so time_sync_address comes last. The other four columns missing from the
  // old table, such as password_expiration_days, are not added.
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "registration_code", "log_file_purge_days",
                                               "time_sync_address"}))
      << "the existing table is otherwise left as it was";
  // The row from before the upgrade keeps its three values and reads NULL in the new column.
  SQLite::Statement row(db, "SELECT id, registration_code, log_file_purge_days, time_sync_address FROM app_settings");
  ASSERT_TRUE(row.executeStep());
  EXPECT_EQ(row.getColumn(0).getInt(), 1);
  EXPECT_EQ(row.getColumn(1).getString(), "code");
  EXPECT_EQ(row.getColumn(2).getInt(), 30);
  EXPECT_TRUE(row.getColumn(3).isNull());
}

// A missing piece is restored on the next start even though the rest of the schema is in place.
TEST_F(KtDbBootstrap, DroppedTableAndIndexAreCreatedAgain) {
  ASSERT_TRUE(maybe_create_database(db_path_));
  {
    SQLite::Database db(db_path_.string(), SQLite::OPEN_READWRITE);
    db.exec("DROP TABLE pid");
    db.exec("DROP INDEX \"idx-recordable-name\"");
  }
  take_lines();
  ASSERT_TRUE(maybe_create_database(db_path_));

  SQLite::Database db(db_path_.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(schema_sql(db, "table"), kTableSql);
  EXPECT_EQ(schema_sql(db, "index"), kIndexSql);
  auto lines = take_lines();
  // Looks for this one line instead of comparing the whole log: the index was really created,
  // where an existing one would give a warning. The table lines cannot show that pid was remade,
  // since they read the same in both cases; the schema comparison above does.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "I Created index idx-recordable-name on table recordable"),
            lines.end());
}

TEST_F(KtDbBootstrap, ZeroLengthFileCountsAsPresentAndIsFilled) {
  fs::create_directories(db_path_.parent_path());
  // Opening and closing the stream leaves an empty file, which SQLite accepts as a database
  // without tables.
  std::ofstream(db_path_).close();
  ASSERT_EQ(fs::file_size(db_path_), 0u);

  ASSERT_TRUE(maybe_create_database(db_path_));
  auto lines = take_lines();
  ASSERT_FALSE(lines.empty());
  // The not-found line depends on the file being absent, not on it being empty, so the log begins
  // with the first table.
  EXPECT_EQ(lines.front(), "I Created or verified table: app_settings") << "no not-found line";
  SQLite::Database db(db_path_.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(schema_sql(db, "table"), kTableSql);
}

TEST_F(KtDbBootstrap, UncreatableDirectoryIsAClearErrorAndTouchesNothing) {
  // A regular file where the directory should be stops even a privileged process.
  std::ofstream(root_ / "local").close();

  auto result = maybe_create_database(db_path_);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is<CreateFile>());
  const std::string text = result.error().to_string();
  // The error of the mkdir that met the file, not a library's own verdict on the path.
  EXPECT_EQ(text, "Error creating database: Os { code: 17, kind: AlreadyExists, message: \"File exists\" }.");
  // The returned error and the logged one have the same text. No table line follows, so the
  // bootstrap stopped before any schema work.
  EXPECT_EQ(take_lines(), (std::vector<std::string>{"I Database not found...creating empty file.",
                                                    "E " + text}));
  // The file that blocked the directory is neither replaced nor written to.
  EXPECT_EQ(fs::file_size(root_ / "local"), 0u);
}

// Permission bits do not stop root: as root, the test runs again as nobody.
TEST_F(KtDbBootstrap, UnwritableDirectoryIsAPermissionError) {
  // True when the test was run elsewhere as an unprivileged user, so there is nothing left to do
  // in this process.
  if (common::testing::played_elsewhere({.unprivileged = true})) return;
  fs::create_directories(db_path_.parent_path());
  // Without the write bit no file can be created inside, while the execute bit still allows
  // looking the path up. The failure is therefore the creation of the file (13, permission denied)
  // and not the search for it.
  fs::permissions(db_path_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);

  auto result = maybe_create_database(db_path_);
  // Comes before the assertions, which may return early: TearDown restores rights only on root_,
  // not on this directory.
  fs::permissions(db_path_.parent_path(), fs::perms::owner_all);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "Error creating database: Os { code: 13, kind: PermissionDenied, message: "
            "\"Permission denied\" }.");
  EXPECT_FALSE(fs::exists(db_path_));
}

// In both cases something already exists at the path, so the bootstrap skips creating the file and
// fails on the connection instead.
TEST_F(KtDbBootstrap, ConnectionFailuresEndTheBootstrapWithoutTouchingTheFile) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*prepare)(const fs::path&);
  };
  const Case cases[] = {
      {"a directory at the path", [](const fs::path& p) { fs::create_directories(p); }},
      {"a file that is not a database",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         // Text without the SQLite header is refused, unlike a zero-length file, which counts as
         // an empty database.
         std::ofstream(p) << "this is not an SQLite database, just some text of enough length";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the directory, so the previous case's leftovers cannot affect it.
    fs::remove_all(root_ / "local");
    c.prepare(db_path_);
    // A directory has no file size to compare; the 0 is a placeholder, and the check at the end of
    // the loop is skipped for it.
    const auto before = fs::is_regular_file(db_path_) ? fs::file_size(db_path_) : 0;

    auto result = maybe_create_database(db_path_);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<Connect>());
    auto lines = take_lines();
    // Exactly one line: no not-found message, since the path exists, and no table or index lines,
    // since the run ended at the connection.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("E Unable to connect to database! ")) << lines[0];
    if (fs::is_regular_file(db_path_)) {
      EXPECT_EQ(fs::file_size(db_path_), before);
    }
  }
}

TEST_F(KtDbBootstrap, ForeignKeysReferToUser) {
  ASSERT_TRUE(maybe_create_database(db_path_));
  SQLite::Database db(db_path_.string(), SQLite::OPEN_READWRITE);
  // SQLite enforces foreign keys per connection and normally leaves them off, so without this the
  // insert below would succeed.
  db.exec("PRAGMA foreign_keys = ON");
  db.exec("INSERT INTO log_event (kind, event) VALUES (1, 'system')");  // NULL user_id is fine
  // The user table is still empty, so 42 refers to nobody.
  EXPECT_THROW(db.exec("INSERT INTO log_event (kind, event, user_id) VALUES (0, 'x', 42)"),
               SQLite::Exception);
  // Compares the database with the flag in the schema description: a table with belongs_to_user
  // has exactly one foreign key, the others have none.
  for (const auto& table : schema::tables()) {
    SCOPED_TRACE(std::string(table.name));
    SQLite::Statement fk(db, "SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM "
                             "pragma_foreign_key_list(?)");
    fk.bind(1, std::string(table.name));
    if (!table.belongs_to_user) {
      EXPECT_FALSE(fk.executeStep());
      continue;
    }
    ASSERT_TRUE(fk.executeStep());
    EXPECT_EQ(fk.getColumn(0).getString(), "user");
    EXPECT_EQ(fk.getColumn(1).getString(), "user_id");
    EXPECT_EQ(fk.getColumn(2).getString(), "id");
    EXPECT_EQ(fk.getColumn(3).getString(), "NO ACTION");
    EXPECT_EQ(fk.getColumn(4).getString(), "NO ACTION");
    // Rules out a second foreign key on the same table.
    EXPECT_FALSE(fk.executeStep());
  }
}

// The library relies on SQLite opening its files close-on-exec, so that recipe processes
// and relaunched programs inherit no database descriptor.
TEST_F(KtDbBootstrap, SqliteOpensTheDatabaseCloseOnExec) {
  ASSERT_TRUE(maybe_create_database(db_path_));
  SQLite::Database db(db_path_.string(), SQLite::OPEN_READWRITE);
  // The write makes SQLite use its files for real instead of merely opening the database.
  db.exec("BEGIN IMMEDIATE; INSERT INTO user (username) VALUES ('x'); COMMIT;");  // journal too
  int checked = 0;
  // Linux lists one symbolic link per open descriptor here, named by its number and pointing at
  // the open file.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(entry.path(), ec);
    // Keeps the links whose target begins with the test root, which drops the standard streams,
    // sockets and other files. An entry that can no longer be read is skipped rather than failing
    // the test.
    if (ec || target.string().find(root_.string()) != 0) continue;
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0) << target;
    ++checked;
  }
  // Without this the test would also pass if the loop had found no database descriptor at all.
  EXPECT_GE(checked, 1);
}

}  // namespace
}  // namespace kt_db
