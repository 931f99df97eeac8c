// The text of a reply (or of a download's entry) about one saved row whose JSON documents
// are sent from the row in pieces: a reply never holds a whole stored row while it waits
// for a slow reader.
//
// The text is written as it always is, from the row read without its documents and with a
// placeholder in each one's place; it is then cut at the placeholders into parts, and each
// document is read from the database in pieces where its placeholder was
// (db/stored_text.hpp). A document goes out as it is stored only when its stored text is
// already what the writer would write of it (kit/compact_json.hpp): the bytes are then
// those of the row read whole and written again. When they might not be (another form, a
// row being written, a placeholder found other than once), the caller reads the row whole
// as before.
//
// Threads: everything here may block on the database; it runs on a request worker. A
// RowText is read by one caller at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/record.hpp"
#include "kt_app_lib/db/stored_text.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/response/zip_writer.hpp"
#include "kt_app_lib/web/http.hpp"
#include "kt_app_lib/web/request.hpp"
#include "kt_entity/types.hpp"

namespace kt_app_lib::response::stored {

// Text and documents in order.
struct Part {
  std::string literal;                 // when `document` is none
  std::optional<db::StoredText> document;
};

struct RowText {
  std::vector<Part> parts;
  std::uint64_t size = 0;  // of the whole text
  std::uint32_t crc = 0;   // CRC-32 of the whole text (zip::crc32)
};

// The placeholder a document holds while its row's text is written: a string no user text
// holds (it carries a number drawn at the program's start).
kit::Value placeholder(std::string_view column);
// The placeholder as the JSON writer writes it, quotes included.
std::string written_placeholder(std::string_view column);

// The documents of `row` (the fields of type std::optional<Json>) as found in the row
// `rowid` of `table`, each replaced in `row` by its placeholder; NULL ones stay none.
// None when one cannot be read in pieces now (see db::Found).
template <class Model>
std::expected<std::optional<std::vector<db::StoredText>>, db::DbErr> documents_of(db::Connection& conn,
                                                                                 std::string_view table,
                                                                                 std::int64_t rowid, Model& row) {
  std::vector<db::StoredText> found;
  std::optional<db::DbErr> failed;
  bool readable = true;
  kit::all_fields<Model>([&](const auto& f, auto) {
    using T = typename std::remove_cvref_t<decltype(f)>::value_type;
    if constexpr (std::is_same_v<T, std::optional<kt_entity::Json>>) {
      db::StoredText text;
      auto kind = db::find_text(conn, table, f.name, rowid, text);
      if (!kind) {
        failed = std::move(kind.error());
        return false;
      }
      if (*kind == db::Found::Other) {
        readable = false;
        return false;
      }
      if (*kind == db::Found::Text) {
        f.get(row) = placeholder(f.name);
        found.push_back(std::move(text));
      }
    }
    return true;
  });
  if (failed) return std::unexpected(std::move(*failed));
  if (!readable) return std::optional<std::vector<db::StoredText>>();
  return std::optional<std::vector<db::StoredText>>(std::move(found));
}

// `written` (a text written from a row whose documents hold their placeholders) cut at
// them, with each document's stored text checked and the whole text's size and CRC-32
// counted, reading each document once in pieces. None when the text cannot be sent so
// (see above).
std::expected<std::optional<RowText>, db::DbErr> cut(db::Connection& conn, const std::string& written,
                                                    const std::vector<db::StoredText>& documents);

// The bytes of a RowText from the start, read as they are asked for, each read with a
// connection of the pool taken for it alone.
class RowReader {
 public:
  RowReader(web::request::AppData app, RowText text) : app_(std::move(app)), text_(std::move(text)) {}
  const RowText& text() const { return text_; }
  // Appends exactly `n` more bytes (never past the end) to `out`. Fails when a document's
  // row has changed or gone since it was found.
  std::expected<void, error::Error> read(std::string& out, std::size_t n);
  std::uint64_t left() const { return text_.size - given_; }

 private:
  web::request::AppData app_;
  RowText text_;
  std::size_t part_ = 0;
  std::uint64_t within_ = 0;  // bytes of the current part given
  std::uint64_t given_ = 0;
};

// A reply whose body is a RowText: of known size (its Content-Length), made in pieces of
// about kPiece bytes.
class RowReply final : public web::ReplyBody {
 public:
  static constexpr std::size_t kPiece = 64 * 1024;
  RowReply(web::request::AppData app, RowText text) : reader_(std::move(app), std::move(text)) {}
  std::expected<bool, std::string> next(std::string& out) override;
  std::optional<std::uint64_t> size() const override { return reader_.text().size; }

 private:
  RowReader reader_;
};

// A download archive's entry whose data is a RowText.
class RowEntry final : public zip::EntryPieces {
 public:
  RowEntry(web::request::AppData app, RowText text) : reader_(std::move(app), std::move(text)) {}
  std::uint64_t size() const override { return reader_.text().size; }
  std::uint32_t crc() const override { return reader_.text().crc; }
  std::expected<void, error::Error> read(std::string& out, std::size_t n) override { return reader_.read(out, n); }

 private:
  RowReader reader_;
};

// A reply of `reply` (a reply written whole, whose body holds the placeholders) with its
// body given as a RowReply: none when it cannot be (see cut()).
std::expected<std::optional<web::HttpResponse>, db::DbErr> as_row_reply(const web::request::AppData& app,
                                                                        db::Connection& conn,
                                                                        web::HttpResponse reply,
                                                                        const std::vector<db::StoredText>& documents);

}  // namespace kt_app_lib::response::stored
