/*
 * Reads a large text column piece by piece through SQLite's incremental blob interface. A caller
 * first locates the value with find_text, which records its size and the row's version in a
 * StoredText, then passes that to read_text for each piece. Every non-empty read compares the
 * version again, so pieces from two states of the row are not joined unnoticed.
 */
#include "kt_app_lib/db/stored_text.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <limits>

#include "sql.hpp"

namespace kt_app_lib::db {

namespace {

// An open value, closed on scope exit.
class Blob {
 public:
  Blob() = default;
  // Copying is barred because two owners would close the same handle twice.
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
  ~Blob() {
    if (blob_) sqlite3_blob_close(blob_);
  }
  sqlite3_blob** out() { return &blob_; }
  sqlite3_blob* get() const { return blob_; }

 private:
  sqlite3_blob* blob_ = nullptr;
};

// SQLite keeps only the latest error of a connection, so this must run before another call on it.
DbErr sqlite_error(Connection& conn, std::string_view what) {
  return DbErr::exec(std::string(what) + ": " + sqlite3_errmsg(conn.raw().getHandle()));
}

// A row with no version available now counts as changed.
bool still(const StoredText& text) {
  const auto now = row_version(text.table, text.rowid);
  return now && *now == text.version;
}

}  // namespace

bool unchanged(const StoredText& text) { return still(text); }

std::expected<Found, DbErr> find_text(Connection& conn, std::string_view table, std::string_view column,
                                      std::int64_t rowid, StoredText& text) {
  text = StoredText{std::string(table), std::string(column), rowid, 0, 0};
  // The version is taken before the kind and size are looked up, so a change during the lookup
  // shows in the final comparison.
  const auto version = row_version(table, rowid);
  if (!version) return Found::Other;
  text.version = *version;
  try {
    // typeof() reads the value's kind from the record's header, not the value.
    auto use = conn.statement("SELECT typeof(" + sql::quote(column) + ") FROM " + sql::quote(table) +
                              " WHERE rowid = ?");
    use->bind(1, static_cast<std::int64_t>(rowid));
    if (!use->executeStep()) return Found::Other;
    const std::string kind = use->getColumn(0).getString();
    if (kind == "null") return Found::Null;
    if (kind != "text") return Found::Other;
  } catch (const std::exception& e) {
    return std::unexpected(DbErr::exec(e.what()));
  }
  Blob blob;
  if (sqlite3_blob_open(conn.raw().getHandle(), "main", text.table.c_str(), text.column.c_str(), rowid, 0,
                        blob.out()) != SQLITE_OK)
    return std::unexpected(sqlite_error(conn, "opening " + text.table + "." + text.column));
  text.size = static_cast<std::uint64_t>(sqlite3_blob_bytes(blob.get()));
  return still(text) ? Found::Text : Found::Other;
}

std::expected<void, DbErr> read_text(Connection& conn, const StoredText& text, std::uint64_t offset,
                                     std::span<char> out) {
  // The offset is tested first so that the subtraction cannot wrap. With size 10 and offset 8, a
  // 4-byte buffer is refused because only 2 bytes remain. The last test keeps the casts to int
  // below in range, as the blob calls take int.
  if (offset > text.size || out.size() > text.size - offset ||
      text.size > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
    return std::unexpected(DbErr::exec("read beyond the stored text"));
  // An empty buffer succeeds without looking at the row, so it says nothing about whether the text
  // has changed.
  if (out.empty()) return {};
  Blob blob;
  if (!still(text) || sqlite3_blob_open(conn.raw().getHandle(), "main", text.table.c_str(), text.column.c_str(),
                                        text.rowid, 0, blob.out()) != SQLITE_OK)
    return std::unexpected(DbErr::exec("the stored " + text.column + " changed while it was read"));
  if (static_cast<std::uint64_t>(sqlite3_blob_bytes(blob.get())) != text.size ||
      sqlite3_blob_read(blob.get(), out.data(), static_cast<int>(out.size()), static_cast<int>(offset)) != SQLITE_OK)
    return std::unexpected(sqlite_error(conn, "reading " + text.table + "." + text.column));
  // Read in a transaction of its own: the row must not have changed since the text was
  // found, nor while this piece was read.
  if (!still(text)) return std::unexpected(DbErr::exec("the stored " + text.column + " changed while it was read"));
  return {};
}

}  // namespace kt_app_lib::db
