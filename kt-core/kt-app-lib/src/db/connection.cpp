#include "kt_app_lib/db/connection.hpp"

#include <SQLiteCpp/Database.h>

namespace kt_app_lib::db {

std::expected<std::filesystem::path, DbErr> path_from_url(std::string_view url) {
  constexpr std::string_view kScheme = "sqlite://";
  if (!url.starts_with(kScheme)) return std::unexpected(DbErr::conn("not an sqlite URL"));
  std::string_view rest = url.substr(kScheme.size());
  if (rest.empty() || rest.find('?') != std::string_view::npos)
    return std::unexpected(DbErr::conn("no database path in the URL"));
  return std::filesystem::path(std::string(rest));
}

Connection::Connection(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::expected<Connection, DbErr> Connection::open(const std::filesystem::path& path) {
  try {
    auto db = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE,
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

std::expected<void, DbErr> begin(Connection& conn, Begin mode) {
  try {
    conn.raw().exec(mode == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(DbErr::exec(e.what()));
  }
}

std::expected<void, DbErr> commit(Connection& conn) {
  try {
    conn.raw().exec("COMMIT");
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(DbErr::exec(e.what()));
  }
}

void rollback(Connection& conn) noexcept {
  try {
    conn.raw().exec("ROLLBACK");
  } catch (const std::exception&) {
    // Nothing to roll back (the failed statement ended the transaction already).
  }
}

}  // namespace kt_app_lib::db
