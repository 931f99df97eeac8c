// The writer of the download archives: a zip file whose entries are stored (not
// compressed), each with the current UTC time as its modification time (1980-01-01 00:00
// outside the zip date range) and the permissions of a regular file, 0644.
//
// Entry names are plain file names (plain_name()), whatever the caller gives: the
// names come from users, and an extracting program that honours "../x" or "/etc/x"
// would write outside the folder chosen. Equal names are numbered (entry_names()).
//
// The archive is written to a temporary file of its own (a unique name in TMPDIR, else
// /tmp), read back whole and removed; the file is removed on every path, failures
// included. Blocking; no state.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kt_app_lib/error.hpp"

namespace kt_app_lib::response::zip {

struct Entry {
  std::string name;
  std::string data;
};

// The name an entry with the name `name` gets: the part after its last "/" or "\\",
// without leading ".." pairs; kUnnamed when nothing (or ".") is left.
inline constexpr std::string_view kUnnamed = "unnamed";
std::string plain_name(std::string_view name);
// The names of the entries in the archive, in their order: plain_name() of each, and
// for a name an earlier entry already has, "stem (n).ext" with the first n from 2 that
// no entry has.
std::vector<std::string> entry_names(const std::vector<Entry>& entries);

// The archive's bytes. An entry list without entries gives the empty archive. Fails with
// the I/O error of the temporary file, or with ZipError when an entry or the archive is
// beyond what a zip without its 64-bit extension holds.
std::expected<std::string, error::Error> write_archive(const std::vector<Entry>& entries);

// The archive's bytes for `entries` at `now_ms` (UTC milliseconds since the epoch),
// written to `out`; the pure part of write_archive.
std::expected<void, error::Error> encode(const std::vector<Entry>& entries, std::int64_t now_ms, std::string& out);

// CRC-32 (ISO-HDLC, as zip uses it) of `bytes`.
std::uint32_t crc32(std::string_view bytes);

}  // namespace kt_app_lib::response::zip
