// A large TEXT value of one row, read in pieces straight from its pages (SQLite's
// incremental blob I/O) instead of loading the row: what a reply sends of a saved setup's
// document, so that a slow client holds one piece of it, not the row.
//
// Every read opens the value anew on the connection it is given (a lease of the pool
// taken for that read alone), so a reader between pieces holds neither a connection nor
// a read transaction. The text is the row's as it was when its size was read as long as
// row_version() has not moved: read() checks it after each piece.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kt_app_lib/db/connection.hpp"

namespace kt_app_lib::db {

struct StoredText {
  std::string table;
  std::string column;
  std::int64_t rowid = 0;
  std::uint64_t size = 0;     // bytes
  std::uint64_t version = 0;  // row_version() before the size was read
};

// What find_text() found: the text; no value (NULL); or nothing it can read in pieces now
// (another kind of value, the row gone or being written).
enum class Found { Text, Null, Other };
// The TEXT in `column` of the row `rowid` of `table`, into `text` when found. Reads nothing
// of the text itself.
std::expected<Found, DbErr> find_text(Connection& conn, std::string_view table, std::string_view column,
                                      std::int64_t rowid, StoredText& text);
// Whether the row of `text` is as it was when the text was found.
bool unchanged(const StoredText& text);
// Fills `out` with the text's bytes from `offset` (out.size() of them, all within the text).
// Fails when the row is gone or has been written since `text` was found.
std::expected<void, DbErr> read_text(Connection& conn, const StoredText& text, std::uint64_t offset,
                                     std::span<char> out);

}  // namespace kt_app_lib::db
