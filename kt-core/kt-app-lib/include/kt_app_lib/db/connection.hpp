// Connections to the database file, the one place they are opened.
//
// Every connection opens the existing file read-write (never creating it: the bootstrap
// does that), enforces foreign keys and waits up to kBusyTimeout for a lock held by
// another connection instead of failing at once.
//
// Threads: the database work is synchronous. A Connection is used by one thread at a
// time; callers are the HTTP server's request workers (never its I/O threads), the job
// worker and the background worker, each with its own connection or a lease from the
// pool below. SQLite's lock around each call is off (its multi-thread mode), so two
// threads using one connection at once is a data race.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kt_entity/db_err.hpp"

namespace SQLite {
class Database;
class Statement;
}

namespace kt_app_lib::db {

using kt_entity::DbErr;

inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// A count of the committed writes to the tables a session is checked against (the
// accounts and the ended sessions, server/session_check.hpp), made through any
// Connection of this process; the process is the only writer of its database. It moves
// only AFTER such a write is committed (or rolled back), so a reader that takes it
// before its own queries and finds it unchanged later knows that nothing its queries
// read has changed since. A write through raw() counts at the connection's next
// statement use, commit, rollback or close.
std::uint64_t auth_epoch();
// The same for every committed write (rows inserted, changed or deleted, and changes of
// the schema): what a reply read from the database alone is kept against
// (server/reply_memory.hpp).
std::uint64_t data_epoch();

// A count that moves whenever the row `rowid` of `table` is written through a Connection
// of this process: once inside the write and again once its transaction is over. None
// while such a write is under way. A reader that reads a row in several transactions (a
// large text sent in pieces) takes it first and finds it unchanged after each read: the
// row did not change in between. It may move for writes of other rows too (rows share
// marks), never stand still for a write of this one; a DELETE without WHERE, which SQLite
// runs without visiting rows, is not seen (a row gone is seen by its next read).
std::optional<std::uint64_t> row_version(std::string_view table, std::int64_t rowid);

// "sqlite:///abs/path" or "sqlite://rel/path" (query options are not accepted).
std::expected<std::filesystem::path, DbErr> path_from_url(std::string_view url);

class Connection {
 public:
  static std::expected<Connection, DbErr> open(const std::filesystem::path& path);
  static std::expected<Connection, DbErr> connect(std::string_view url);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  SQLite::Database& raw() { return *db_; }

  // One use of the statement of `text`: prepared on first use and kept for the next
  // (the most recently used few), as parsing the SQL of each call cost more than running
  // it. The use ends with a reset, which lets go of the read lock a stepped statement
  // holds; bindings are left to be overwritten. A text already in use gets a statement
  // of its own.
  class StatementUse {
   public:
    StatementUse(StatementUse&&) noexcept;
    StatementUse& operator=(StatementUse&&) = delete;
    ~StatementUse();
    SQLite::Statement& operator*() { return *statement_; }
    SQLite::Statement* operator->() { return statement_; }

   private:
    friend class Connection;
    StatementUse(Connection* conn, SQLite::Statement* kept, bool* in_use, std::unique_ptr<SQLite::Statement> own);
    Connection* conn_;
    SQLite::Statement* statement_;
    bool* in_use_;
    std::unique_ptr<SQLite::Statement> own_;
  };
  // Throws SQLite::Exception when the text does not prepare.
  StatementUse statement(const std::string& text);

 private:
  struct Statements;
  explicit Connection(std::unique_ptr<SQLite::Database> db);
  // Moves data_epoch(), and auth_epoch() when this connection wrote to the checked
  // tables, once its write transaction is over.
  void settle_writes() noexcept;
  std::unique_ptr<SQLite::Database> db_;
  // After db_, so that its statements are finalized before the database closes. Always
  // set while db_ is: the update hook of db_ marks its writes in it.
  std::unique_ptr<Statements> statements_;
};

// A small pool of connections to one file, shared by the HTTP request workers. A lease
// is exclusive; acquire() waits for a free connection (opening a new one while fewer
// than `size` exist). Thread-safe.
class ConnectionPool {
 public:
  class Lease {
   public:
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_.get(); }

   private:
    friend class ConnectionPool;
    Lease(ConnectionPool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    ConnectionPool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  ConnectionPool(std::filesystem::path path, std::size_t size);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  std::expected<Lease, DbErr> acquire();
  const std::filesystem::path& path() const { return path_; }

 private:
  void release(std::unique_ptr<Connection> conn);

  const std::filesystem::path path_;
  const std::size_t size_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
};

}  // namespace kt_app_lib::db
