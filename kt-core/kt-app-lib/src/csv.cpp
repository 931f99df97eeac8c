#include "kt_app_lib/csv.hpp"

#include <string_view>

namespace kt_app_lib::csv {

namespace {

// The length of the longest valid UTF-8 prefix of `s` (overlong forms, surrogates and
// code points past U+10FFFF are invalid).
std::size_t utf8_valid_up_to(std::string_view s) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  while (i < s.size()) {
    const std::uint8_t c = byte(i);
    std::size_t n = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return i;
      const std::uint8_t b = byte(i + k);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return i;
    }
    i += n + 1;
  }
  return s.size();
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// One pass over the input, one record per call.
class Reader {
 public:
  // A UTF-8 byte-order mark before the first record is not text of the file (spreadsheet
  // programs begin their exports with one); byte offsets still count from the file's start.
  explicit Reader(std::string_view in) : in_(in), pos_(in.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0) {}

  // The next record's fields, appended to `fields` as text values, or false at the end
  // of the input. `start` and `line` are where the record begins. A record of more than
  // `max_fields` fields is left after its first max_fields + 1.
  bool next(kit::Array& fields, std::size_t max_fields, std::uint64_t& start, std::uint64_t& line) {
    // Empty lines are skipped; a line ending counts one line (CR LF counts once).
    while (pos_ < in_.size() && (in_[pos_] == '\n' || in_[pos_] == '\r')) end_line();
    if (pos_ >= in_.size()) return false;
    start = pos_;
    line = line_;
    std::string field;
    for (;;) {
      read_field(field);
      fields.emplace_back(std::move(field));
      field = {};
      if (pos_ >= in_.size() || fields.size() > max_fields) return true;
      const char c = in_[pos_];
      if (c == ',') {
        ++pos_;
        continue;
      }
      end_line();  // c is a line end
      return true;
    }
  }

 private:
  void end_line() {
    if (in_[pos_] == '\r' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
  }

  // Reads up to the next comma, line end or the end of the input, which it leaves.
  void read_field(std::string& out) {
    if (pos_ < in_.size() && in_[pos_] == '"') {
      ++pos_;
      for (;;) {
        if (pos_ >= in_.size()) return;  // an unclosed quote ends with the input
        const char c = in_[pos_];
        if (c == '"') {
          if (pos_ + 1 < in_.size() && in_[pos_ + 1] == '"') {
            out += '"';
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        if (c == '\n' || (c == '\r' && !(pos_ + 1 < in_.size() && in_[pos_ + 1] == '\n'))) ++line_;
        out += c;
        ++pos_;
      }
    }
    // Unquoted text, or what follows a closing quote, up to the delimiter.
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == ',' || c == '\n' || c == '\r') return;
      out += c;
      ++pos_;
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::uint64_t line_ = 1;
};

}  // namespace

std::string Error::to_string() const {
  if (kind == Kind::TooManyValues)
    return "CSV error: record " + std::to_string(record) + " (line: " + std::to_string(line) +
           ", byte: " + std::to_string(byte) + "): more than " + std::to_string(kit::kMaxInputValues) +
           " values (rows and cells) in one file";
  if (kind == Kind::UnequalLengths)
    return "CSV error: record " + std::to_string(record) + " (line: " + std::to_string(line) +
           ", byte: " + std::to_string(byte) + "): found record with " + std::to_string(len) +
           " fields, but the previous record has " + std::to_string(expected_len) + " fields";
  return "CSV parse error: record " + std::to_string(record) + " (line " + std::to_string(line) +
         ", field: " + std::to_string(field) + ", byte: " + std::to_string(byte) +
         "): invalid utf-8: invalid UTF-8 in field " + std::to_string(field) + " near byte index " +
         std::to_string(valid_up_to);
}

std::expected<kit::Value, Error> parse_csv_bytes_to_json(std::span<const std::uint8_t> bytes) {
  Reader reader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The rows go straight into the value that is stored: no second copy of the cells.
  kit::Array rows;
  kit::Array fields;
  std::uint64_t start = 0, line = 1;
  std::size_t values = 1;  // the outer array
  while (reader.next(fields, kit::kMaxInputValues - values, start, line)) {
    const std::uint64_t record = rows.size();
    values += 1 + fields.size();
    if (values > kit::kMaxInputValues)
      return std::unexpected(Error{Error::Kind::TooManyValues, record, line, start, 0, 0, 0, 0});
    if (!rows.empty() && fields.size() != rows.front().as_array().size())
      return std::unexpected(Error{Error::Kind::UnequalLengths, record, line, start, fields.size(),
                                   rows.front().as_array().size(), 0, 0});
    for (std::size_t f = 0; f < fields.size(); ++f) {
      const auto& text = fields[f].as_string();
      const auto valid = utf8_valid_up_to(text);
      if (valid != text.size()) return std::unexpected(Error{Error::Kind::Utf8, record, line, start, 0, 0, f, valid});
    }
    if (rows.empty()) fields.shrink_to_fit();
    const std::size_t width = fields.size();
    rows.emplace_back(std::move(fields));
    fields = {};
    fields.reserve(width);
  }
  if (rows.empty()) rows.emplace_back(kit::Array{});  // no header line: one row without cells
  return kit::Value(std::move(rows));
}

}  // namespace kt_app_lib::csv
