// The writer of the download archives: a zip file whose entries are stored (not
// compressed), each with the current UTC time as its modification time (1980-01-01 00:00
// outside the zip date range) and the permissions of a regular file, 0644.
//
// Entry names are plain file names (plain_name()), whatever the caller gives: the
// names come from users, and an extracting program that honours "../x" or "/etc/x"
// would write outside the folder chosen. Equal names are numbered (entry_names()).
//
// The archive is made entry by entry as its bytes are asked for (ArchiveStream, a reply
// body): the names are known first, each entry's data is fetched when its turn comes, and
// only that entry's data (or, for an entry given in pieces, one piece of it) and the
// central directory (some 50 bytes and the name per entry) are held at once. Each entry's size and CRC-32 stand in its local header, as in an
// archive written whole: readers need no data descriptors.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <memory>
#include <variant>
#include <vector>

#include "kt_app_lib/error.hpp"
#include "kt_app_lib/web/http.hpp"

namespace kt_app_lib::response::zip {

struct Entry {
  std::string name;
  std::string data;
};

// The name an entry with the name `name` gets: the part after its last "/" or "\\",
// without leading ".." pairs; kUnnamed when nothing (or ".") is left.
inline constexpr std::string_view kUnnamed = "unnamed";
std::string plain_name(std::string_view name);
// The names of the entries in the archive, in their order, for entries named `names`:
// plain_name() of each, and for a name an earlier entry already has, "stem (n).ext" with
// the first n from 2 that no entry has.
std::vector<std::string> entry_names(const std::vector<std::string>& names);

// An entry's data given in pieces (a stored text read from its row): its size and CRC-32
// are known before its first byte, as the entry's local header comes first.
class EntryPieces {
 public:
  virtual ~EntryPieces() = default;
  virtual std::uint64_t size() const = 0;
  virtual std::uint32_t crc() const = 0;
  // Appends exactly `n` more bytes of the data to `out` (never past its size). May block.
  virtual std::expected<void, error::Error> read(std::string& out, std::size_t n) = 0;
};

// The data of one entry: whole, or given in pieces.
using EntryData = std::variant<std::string, std::unique_ptr<EntryPieces>>;

// An archive written as it is read. Not thread-safe: one caller at a time (the server
// asks for one piece at a time).
class ArchiveStream final : public web::ReplyBody {
 public:
  // The data of the entry at `index` (in the order of the names given); none when it is
  // gone since the names were read, and then left out of the archive. May block.
  using Source = std::function<std::expected<std::optional<EntryData>, error::Error>(std::size_t index)>;
  // About the most bytes one piece holds.
  static constexpr std::size_t kPiece = 64 * 1024;

  // `names` as the caller has them (the archive's are entry_names() of them); the entries'
  // time is `now_ms` (UTC milliseconds since the epoch).
  ArchiveStream(const std::vector<std::string>& names, Source source, std::int64_t now_ms);

  // The archive's next bytes, about kPiece of them, into `out`: true while more follow.
  // Fails with the source's error, or with ZipError when an entry or the archive is
  // beyond what a zip without its 64-bit extension holds; the archive is then unfinished.
  std::expected<bool, error::Error> piece(std::string& out);
  // piece(), with the error as text (web::ReplyBody).
  std::expected<bool, std::string> next(std::string& out) override;

 private:
  std::vector<std::string> names_;
  Source source_;
  std::uint16_t time_ = 0;
  std::uint16_t date_ = 0;
  std::size_t index_ = 0;   // of the next entry to fetch
  std::string data_;        // of the entry being written, then the central directory
  std::size_t sent_ = 0;    // of data_
  std::unique_ptr<EntryPieces> pieces_;  // of the entry being written, when given in pieces
  std::uint64_t pieces_left_ = 0;
  std::uint64_t offset_ = 0;  // archive bytes given out
  std::string central_;
  std::uint16_t count_ = 0;  // entries written
  bool closing_ = false;  // the central directory is in data_
};

// The whole archive of `entries` at `now_ms`, appended to `out` (ArchiveStream read to its
// end).
std::expected<void, error::Error> encode(const std::vector<Entry>& entries, std::int64_t now_ms, std::string& out);

// CRC-32 (ISO-HDLC, as zip uses it) of `bytes`.
std::uint32_t crc32(std::string_view bytes);
// The same, of bytes given in pieces.
class Crc32 {
 public:
  void add(std::string_view bytes);
  std::uint32_t value() const { return state_ ^ 0xFFFFFFFFu; }

 private:
  std::uint32_t state_ = 0xFFFFFFFFu;
};

}  // namespace kt_app_lib::response::zip
