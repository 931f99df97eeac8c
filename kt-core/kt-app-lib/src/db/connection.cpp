#include "kt_app_lib/db/connection.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <atomic>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace kt_app_lib::db {

namespace {
// Statements kept per connection: the data layer's texts are few and fixed, but for the
// sorted and filtered lists, whose texts vary with the query.
constexpr std::size_t kKeptStatements = 48;

std::atomic<std::uint64_t> g_auth_epoch{0};
std::atomic<std::uint64_t> g_data_epoch{0};

// The tables a session check reads (server/session_check.cpp).
bool is_checked_table(const char* table) {
  return std::strcmp(table, "user") == 0 || std::strcmp(table, "revoked_session") == 0;
}

// The row marks of row_version(): rows share a slot by a hash of their table and rowid,
// so a write may move the version of a few other rows too (a reader then starts over or
// reads whole, never wrong). `writing` counts the connections with a write of a row of
// the slot not yet committed or rolled back.
constexpr std::size_t kRowSlots = 256;
struct RowSlot {
  std::atomic<std::uint64_t> version{0};
  std::atomic<std::uint32_t> writing{0};
};
RowSlot g_rows[kRowSlots];

std::size_t row_slot(std::string_view table, std::int64_t rowid) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : table) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  h ^= static_cast<std::uint64_t>(rowid) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>((h ^ (h >> 29)) % kRowSlots);
}
}  // namespace

std::optional<std::uint64_t> row_version(std::string_view table, std::int64_t rowid) {
  auto& slot = g_rows[row_slot(table, rowid)];
  const auto version = slot.version.load(std::memory_order_acquire);
  if (slot.writing.load(std::memory_order_acquire) != 0) return std::nullopt;
  return version;
}

std::uint64_t auth_epoch() { return g_auth_epoch.load(std::memory_order_acquire); }
std::uint64_t data_epoch() { return g_data_epoch.load(std::memory_order_acquire); }

struct Connection::Statements {
  struct Kept {
    std::unique_ptr<SQLite::Statement> statement;
    bool in_use = false;
    std::uint64_t last_use = 0;
  };
  std::unordered_map<std::string, Kept> kept;
  std::uint64_t uses = 0;
  // Set by the update hook: a row of a checked table was written in the transaction
  // under way (or the statement just run), not yet counted in auth_epoch().
  bool wrote_checked = false;
  // SQLite's count of the rows this connection has changed, when last counted in
  // data_epoch(). Unlike the update hook it also counts a DELETE without WHERE.
  std::int64_t settled_changes = 0;
  // Set by the authorizer: a statement that changes the schema was prepared.
  bool changed_schema = false;
  // The row slots this connection has written in the transaction under way: each counted
  // in its slot's `writing` until the write is over (settle_rows()).
  std::bitset<kRowSlots> rows_writing;

  // SQLite's update hook (rows of rowid tables; every checked table is one). Runs
  // inside the statement, before its commit: it only marks. A row's version moves here,
  // before the commit, and again once the write is over, so a reader that saw neither
  // move nor a write under way has read the row as it was when it began.
  static void on_update(void* self, int, const char*, const char* table, sqlite3_int64 rowid) {
    auto& s = *static_cast<Statements*>(self);
    if (is_checked_table(table)) s.wrote_checked = true;
    const auto at = row_slot(table, rowid);
    if (!s.rows_writing.test(at)) {
      s.rows_writing.set(at);
      g_rows[at].writing.fetch_add(1, std::memory_order_acq_rel);
    }
    g_rows[at].version.fetch_add(1, std::memory_order_acq_rel);
  }

  void settle_rows() noexcept {
    if (rows_writing.none()) return;
    for (std::size_t at = 0; at < kRowSlots; ++at) {
      if (!rows_writing.test(at)) continue;
      g_rows[at].version.fetch_add(1, std::memory_order_acq_rel);
      g_rows[at].writing.fetch_sub(1, std::memory_order_acq_rel);
    }
    rows_writing.reset();
  }

  // SQLite's authorizer, asked while a statement is prepared: marks a change of the schema,
  // which the change count does not see, and allows everything.
  static int on_authorize(void* self, int action, const char*, const char*, const char*, const char*) {
    switch (action) {
      case SQLITE_CREATE_INDEX:
      case SQLITE_CREATE_TABLE:
      case SQLITE_CREATE_TRIGGER:
      case SQLITE_CREATE_VIEW:
      case SQLITE_CREATE_VTABLE:
      case SQLITE_DROP_INDEX:
      case SQLITE_DROP_TABLE:
      case SQLITE_DROP_TRIGGER:
      case SQLITE_DROP_VIEW:
      case SQLITE_DROP_VTABLE:
      case SQLITE_ALTER_TABLE:
        static_cast<Statements*>(self)->changed_schema = true;
        break;
      default:
        break;
    }
    return SQLITE_OK;
  }

  // Drops the least recently used statement that is not in use.
  void evict_one() {
    auto oldest = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (!it->second.in_use && (oldest == kept.end() || it->second.last_use < oldest->second.last_use)) oldest = it;
    if (oldest != kept.end()) kept.erase(oldest);
  }
};

Connection::StatementUse::StatementUse(Connection* conn, SQLite::Statement* kept, bool* in_use,
                                       std::unique_ptr<SQLite::Statement> own)
    : conn_(conn), statement_(own ? own.get() : kept), in_use_(in_use), own_(std::move(own)) {}

Connection::StatementUse::StatementUse(StatementUse&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      statement_(std::exchange(other.statement_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)),
      own_(std::move(other.own_)) {}

Connection::StatementUse::~StatementUse() {
  // An autocommit write commits when its statement is reset or finalized: only then is
  // it counted.
  if (statement_ && !own_) statement_->tryReset();
  own_.reset();
  if (in_use_) *in_use_ = false;
  if (conn_) conn_->settle_writes();
}

void Connection::settle_writes() noexcept {
  if (!statements_) return;
  auto& s = *statements_;
  const auto changes = sqlite3_total_changes64(db_->getHandle());
  if (changes == s.settled_changes && !s.changed_schema && !s.wrote_checked && s.rows_writing.none()) return;
  if (sqlite3_txn_state(db_->getHandle(), nullptr) == SQLITE_TXN_WRITE) return;  // counted at its commit
  s.settle_rows();
  s.settled_changes = changes;
  s.changed_schema = false;
  g_data_epoch.fetch_add(1, std::memory_order_acq_rel);
  if (!std::exchange(s.wrote_checked, false)) return;
  g_auth_epoch.fetch_add(1, std::memory_order_acq_rel);
}

Connection::StatementUse Connection::statement(const std::string& text) {
  auto& cache = *statements_;
  auto found = cache.kept.find(text);
  if (found != cache.kept.end() && found->second.in_use)
    return StatementUse(this, nullptr, nullptr, std::make_unique<SQLite::Statement>(*db_, text));
  if (found == cache.kept.end()) {
    auto made = std::make_unique<SQLite::Statement>(*db_, text);  // throws before anything is kept
    if (cache.kept.size() >= kKeptStatements) cache.evict_one();
    found = cache.kept.emplace(text, Statements::Kept{std::move(made)}).first;
  }
  auto& kept = found->second;
  kept.in_use = true;
  kept.last_use = ++cache.uses;
  return StatementUse(this, kept.statement.get(), &kept.in_use, nullptr);
}

std::expected<std::filesystem::path, DbErr> path_from_url(std::string_view url) {
  constexpr std::string_view kScheme = "sqlite://";
  if (!url.starts_with(kScheme)) return std::unexpected(DbErr::conn("not an sqlite URL"));
  std::string_view rest = url.substr(kScheme.size());
  if (rest.empty() || rest.find('?') != std::string_view::npos)
    return std::unexpected(DbErr::conn("no database path in the URL"));
  return std::filesystem::path(std::string(rest));
}

Connection::Connection(std::unique_ptr<SQLite::Database> db)
    : db_(std::move(db)), statements_(std::make_unique<Statements>()) {
  sqlite3_update_hook(db_->getHandle(), &Statements::on_update, statements_.get());
  sqlite3_set_authorizer(db_->getHandle(), &Statements::on_authorize, statements_.get());
}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this == &other) return *this;
  settle_writes();
  if (statements_) statements_->settle_rows();  // a write left open is rolled back below
  statements_.reset();  // finalized while their database is open
  db_ = std::move(other.db_);
  statements_ = std::move(other.statements_);
  return *this;
}
Connection::~Connection() {
  // A write left in an open transaction is rolled back by the close: counting it too
  // costs nothing.
  if (!statements_) return;
  statements_->settle_rows();
  if (statements_->wrote_checked) g_auth_epoch.fetch_add(1, std::memory_order_acq_rel);
  if (statements_->changed_schema || sqlite3_total_changes64(db_->getHandle()) != statements_->settled_changes)
    g_data_epoch.fetch_add(1, std::memory_order_acq_rel);
}

std::expected<Connection, DbErr> Connection::open(const std::filesystem::path& path) {
  try {
    // A connection is used by one thread at a time (see the header): SQLite's own lock
    // around every call on it is not needed.
    auto db = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX,
                                                 static_cast<int>(kBusyTimeout.count()));
    db->exec("PRAGMA foreign_keys = ON");
    return Connection(std::move(db));
  } catch (const std::exception& e) {
    return std::unexpected(DbErr::conn(e.what()));
  }
}

std::expected<Connection, DbErr> Connection::connect(std::string_view url) {
  auto path = path_from_url(url);
  if (!path) return std::unexpected(std::move(path.error()));
  return open(*path);
}

ConnectionPool::ConnectionPool(std::filesystem::path path, std::size_t size)
    : path_(std::move(path)), size_(size == 0 ? 1 : size) {}

std::expected<ConnectionPool::Lease, DbErr> ConnectionPool::acquire() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
  if (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(conn));
  }
  ++open_;
  lock.unlock();
  auto conn = Connection::open(path_);
  if (!conn) {
    lock.lock();
    --open_;
    freed_.notify_one();
    return std::unexpected(std::move(conn.error()));
  }
  return Lease(this, std::make_unique<Connection>(std::move(*conn)));
}

void ConnectionPool::release(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(conn));
  }
  freed_.notify_one();
}

ConnectionPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}

ConnectionPool::Lease::~Lease() {
  if (pool_ && conn_) pool_->release(std::move(conn_));
}

}  // namespace kt_app_lib::db

#include "kt_app_lib/db/transaction.hpp"

namespace kt_app_lib::db {

// The transaction statements are kept like any other: the commit's use counts the
// transaction's writes in auth_epoch() once it is over.
std::expected<void, DbErr> begin(Connection& conn, Begin mode) {
  try {
    conn.statement(mode == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN")->exec();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(DbErr::exec(e.what()));
  }
}

std::expected<void, DbErr> commit(Connection& conn) {
  try {
    conn.statement("COMMIT")->exec();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(DbErr::exec(e.what()));
  }
}

void rollback(Connection& conn) noexcept {
  try {
    conn.statement("ROLLBACK")->exec();
  } catch (const std::exception&) {
    // Nothing to roll back (the failed statement ended the transaction already).
  }
}

}  // namespace kt_app_lib::db
