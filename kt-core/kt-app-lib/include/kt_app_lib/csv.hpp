// Reading a user's CSV file into rows of text cells: what a recipe gets when the
// operator answers a table input with a file.
//
// The format: comma separated; a field may be quoted with double quotes, inside which
// "" stands for one quote and commas and line ends belong to the field; a record ends
// at LF, CR or CR LF; empty lines are skipped; there are no comments; every record
// must have as many fields as the first; every field must be valid UTF-8. The first
// record (the header line) is row 0 like any other. A UTF-8 byte-order mark at the very
// start is skipped, not read into the first cell. A file holds at most
// kit::kMaxInputValues values (the table, its rows and its cells), as a JSON upload
// does: each cell is a value of its own, so a file of tiny cells would otherwise cost
// some 25 times its size.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "kit/serde.hpp"

namespace kt_app_lib::csv {

// Where a reader error happened: records count like rows (the header is record 0),
// lines count from 1, and the byte is the offset at which the record starts.
struct Error {
  enum class Kind : std::uint8_t { UnequalLengths, Utf8, TooManyValues };
  Kind kind = Kind::UnequalLengths;
  std::uint64_t record = 0;
  std::uint64_t line = 1;
  std::uint64_t byte = 0;
  std::uint64_t len = 0;           // UnequalLengths: this record's field count
  std::uint64_t expected_len = 0;  // UnequalLengths: the first record's field count
  std::uint64_t field = 0;         // Utf8: the field's index in its record
  std::uint64_t valid_up_to = 0;   // Utf8: the offset of the first bad byte in the field

  // "CSV error: record 1 (line: 2, byte: 4): found record with 3 fields, but the
  // previous record has 2 fields", "CSV parse error: record 1 (line 2, field: 0,
  // byte: 4): invalid utf-8: invalid UTF-8 in field 0 near byte index 1", or "CSV
  // error: record 9 (line: 10, byte: 80): more than 131072 values (rows and cells) in
  // one file" (the record that went over).
  std::string to_string() const;
  friend bool operator==(const Error&, const Error&) = default;
};

// Every record of `bytes` in file order, as a JSON array of arrays of strings; an empty
// input gives one empty row. The first failing record ends the read with its error; no
// rows are given then.
std::expected<kit::Value, Error> parse_csv_bytes_to_json(std::span<const std::uint8_t> bytes);

}  // namespace kt_app_lib::csv

template <>
struct kit::Codec<kt_app_lib::csv::Error> {
  static void debug(std::string& out, const kt_app_lib::csv::Error& e) { kit::debug_string(out, e.to_string()); }
};
