/*
 * Builds a zip archive of stored, uncompressed entries, either piece by piece or, through encode,
 * as one string. Names are first cut to plain file names and made unique, in the caller's order.
 * Each call of piece continues where the last one stopped: it drains pending bytes, then pending
 * entry data, then opens the next entry, and after the last one queues the central directory.
 * While entries go out, their directory records gather in central_, and offset_ counts the bytes
 * given by earlier calls, from which header positions are worked out.
 */
#include "kt_app_lib/response/zip_writer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <unordered_set>
#include <utility>

namespace kt_app_lib::response::zip {

namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndOfCentral = 0x06054b50;
constexpr std::uint16_t kVersionMadeBy = (3u << 8) | 20u;  // Unix, zip 2.0
constexpr std::uint16_t kVersionNeeded = 10;                // stored entries
// General purpose flag bit 11 tells readers that the names are UTF-8.
constexpr std::uint16_t kUtf8Names = 1u << 11;
// The upper half of the external attributes holds the Unix mode, here a regular file with 0644.
constexpr std::uint32_t kRegularFile0644 = (0100644u << 16);

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // One reflected CRC-32 step for each bit of the index, low bit first, so that Crc32::add needs
    // one look-up per byte.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

// Zip fields are little-endian; shifting writes them that way whatever the byte order of the host.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// MS-DOS time and date of `ms` (UTC); 1980-01-01 00:00 outside 1980..2107.
std::pair<std::uint16_t, std::uint16_t> dos_time(std::int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(ms)};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  const int y = static_cast<int>(ymd.year());
  if (y < 1980 || y > 2107) return {0, static_cast<std::uint16_t>((1u << 5) | 1u)};
  // Seconds are halved to fit five bits, so odd ones round down: 13:45:31 gives 13 << 11 | 45 << 5
  // | 15 = 28079.
  const auto time = static_cast<std::uint16_t>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                                               (hms.seconds().count() / 2));
  const auto date = static_cast<std::uint16_t>(((y - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                                               static_cast<unsigned>(ymd.day()));
  return {time, date};
}

error::Error zip_error(std::string text) { return common::error::ZipError{std::move(text)}; }

// "name (2).ext": the stem gets the number, so the extension stays what opens the file.
std::string numbered(std::string_view name, std::size_t n) {
  const auto dot = name.rfind('.');
  // A leading dot starts no extension: ".profile" becomes ".profile (2)", while "a.tar.gz" becomes
  // "a.tar (2).gz".
  const auto stem_end = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
  return std::string(name.substr(0, stem_end)) + " (" + std::to_string(n) + ")" + std::string(name.substr(stem_end));
}

}  // namespace

std::string plain_name(std::string_view name) {
  // The name is cut after its last separator of either kind, then loses leading pairs of dots:
  // "../x/b.txt" gives "b.txt", and ".." leaves nothing and so gives kUnnamed.
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  while (name.starts_with("..")) name.remove_prefix(2);
  if (name.empty() || name == ".") return std::string(kUnnamed);
  return std::string(name);
}

std::vector<std::string> entry_names(const std::vector<std::string>& given) {
  std::vector<std::string> names;
  names.reserve(given.size());
  for (const auto& g : given) names.push_back(plain_name(g));
  // Collected before any renaming: of "a.txt", "a.txt" and "a (2).txt", the second becomes "a
  // (3).txt" and the third keeps its name.
  const std::unordered_set<std::string> taken(names.begin(), names.end());
  std::unordered_set<std::string> used;
  for (std::string& name : names) {
    if (used.contains(name)) {
      // The first free number, skipping the names other entries have as they are.
      std::string other;
      for (std::size_t n = 2;; ++n) {
        other = numbered(name, n);
        if (!used.contains(other) && !taken.contains(other)) break;
      }
      name = std::move(other);
    }
    used.insert(name);
  }
  return names;
}

std::uint32_t crc32(std::string_view bytes) {
  Crc32 crc;
  crc.add(bytes);
  return crc.value();
}

void Crc32::add(std::string_view bytes) {
  std::uint32_t c = state_;
  for (unsigned char b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  state_ = c;
}

// entry_names keeps count and order, so the index passed to source is the caller's own. One time
// stamp serves for the whole archive.
ArchiveStream::ArchiveStream(const std::vector<std::string>& names, Source source, std::int64_t now_ms)
    : names_(entry_names(names)), source_(std::move(source)) {
  std::tie(time_, date_) = dos_time(now_ms);
}

std::expected<bool, std::string> ArchiveStream::next(std::string& out) {
  auto more = piece(out);
  if (!more) return std::unexpected(more.error().debug());
  return *more;
}

std::expected<bool, error::Error> ArchiveStream::piece(std::string& out) {
  constexpr auto k32 = std::numeric_limits<std::uint32_t>::max();
  // The end record counts entries in 16 bits, and 0xFFFF there is the zip64 marker, so 65534 is
  // the most.
  if (names_.size() >= 0xFFFF) return std::unexpected(zip_error("too many entries for a zip archive"));
  const std::size_t base = out.size();
  // Counts only what this call appended; the caller's string may already hold something.
  const auto given = [&] { return out.size() - base; };
  // The limit is tested between steps, so a local header with its name can carry a piece somewhat
  // past kPiece.
  while (given() < kPiece) {
    if (sent_ < data_.size()) {
      const auto n = std::min(data_.size() - sent_, kPiece - given());
      out.append(data_, sent_, n);
      sent_ += n;
      continue;
    }
    if (pieces_left_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(pieces_left_, kPiece - given()));
      // A successful read has to append exactly n bytes, because the header already promised the
      // size and later offsets follow from out.size().
      if (auto read = pieces_->read(out, n); !read) return std::unexpected(std::move(read.error()));
      pieces_left_ -= n;
      continue;
    }
    pieces_.reset();
    data_ = std::string();  // its memory too: the next entry may be small
    sent_ = 0;
    if (index_ < names_.size()) {
      const std::string& name = names_[index_];
      if (name.size() > 0xFFFF) return std::unexpected(zip_error("entry name too long: " + name.substr(0, 64)));
      // The index moves on before the result is known, so a skipped entry is not asked for again
      // and leaves neither header nor directory record.
      auto data = source_(index_++);
      if (!data) return std::unexpected(std::move(data.error()));
      if (!*data) continue;  // gone since the names were read
      // Taken before the header is written: the directory record must point at the header's first
      // byte.
      const auto header = offset_ + given();
      std::uint64_t whole = 0;
      std::uint32_t crc = 0;
      if (auto* text = std::get_if<std::string>(&**data)) {
        whole = text->size();
        data_ = std::move(*text);
        crc = crc32(data_);
      } else {
        pieces_ = std::move(std::get<std::unique_ptr<EntryPieces>>(**data));
        whole = pieces_->size();
        crc = pieces_->crc();
        pieces_left_ = whole;
      }
      // 0xFFFFFFFF itself is refused too, since in these 32-bit fields it is the zip64 marker.
      if (whole >= k32 || header >= k32) return std::unexpected(zip_error("archive too large"));
      const auto size = static_cast<std::uint32_t>(whole);
      const auto name_len = static_cast<std::uint16_t>(name.size());
      put32(out, kLocalHeader);
      put16(out, kVersionNeeded);
      put16(out, kUtf8Names);
      put16(out, 0);  // stored
      put16(out, time_);
      put16(out, date_);
      // Checksum and size stand before the data, so no data descriptor follows it; this is why
      // EntryPieces must know both before its first read.
      put32(out, crc);
      put32(out, size);
      put32(out, size);
      put16(out, name_len);
      put16(out, 0);
      out += name;

      put32(central_, kCentralHeader);
      put16(central_, kVersionMadeBy);
      put16(central_, kVersionNeeded);
      put16(central_, kUtf8Names);
      put16(central_, 0);
      put16(central_, time_);
      put16(central_, date_);
      put32(central_, crc);
      put32(central_, size);
      put32(central_, size);
      put16(central_, name_len);
      put16(central_, 0);  // extra
      put16(central_, 0);  // comment
      put16(central_, 0);  // disk
      put16(central_, 0);  // internal attributes
      put32(central_, kRegularFile0644);
      put32(central_, static_cast<std::uint32_t>(header));
      central_ += name;
      ++count_;
      continue;
    }
    if (!closing_) {
      // The central directory and its end record go out in pieces like the data.
      const auto central_offset = offset_ + given();
      if (central_offset + central_.size() >= k32) return std::unexpected(zip_error("archive too large"));
      const auto central_size = static_cast<std::uint32_t>(central_.size());
      // central_size and the offset are taken first, as the exchange empties central_ and the end
      // record is appended to the same buffer. sent_ is already 0, so the next rounds send it all.
      data_ = std::exchange(central_, std::string());
      put32(data_, kEndOfCentral);
      put16(data_, 0);
      put16(data_, 0);
      put16(data_, count_);
      put16(data_, count_);
      put32(data_, central_size);
      put32(data_, static_cast<std::uint32_t>(central_offset));
      put16(data_, 0);
      closing_ = true;
      continue;
    }
    offset_ += given();
    // The last piece may still carry bytes, so callers must use out on false as well. If the
    // archive ends just at the limit, true comes first and then an empty piece with false.
    return false;
  }
  offset_ += given();
  return true;
}

std::expected<void, error::Error> encode(const std::vector<Entry>& entries, std::int64_t now_ms, std::string& out) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& e : entries) names.push_back(e.name);
  // The source refers to entries by reference, which holds because the stream does not outlive
  // this call.
  ArchiveStream archive(
      names, [&](std::size_t i) -> std::expected<std::optional<EntryData>, error::Error> { return entries[i].data; },
      now_ms);
  for (;;) {
    std::string piece;
    auto more = archive.piece(piece);
    // Pieces added before the failure stay in out.
    if (!more) return std::unexpected(std::move(more.error()));
    out += piece;
    if (!*more) return {};
  }
}

}  // namespace kt_app_lib::response::zip
