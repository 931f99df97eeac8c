/*
 * Sends stored JSON documents inside a reply without loading them whole into memory. The reply is
 * first written with a placeholder for each such column; it is then cut at those marks into
 * literal text and documents. During the cut the documents are read once, to check their JSON and
 * to count size and CRC. A reader later gives out the parts in order, fetching document bytes from
 * the database piece by piece. An empty optional means this way isn't possible, and the caller has
 * to build the reply from the full text.
 */
#include "kt_app_lib/response/stored_rows.hpp"

#include <algorithm>
#include <random>
#include <span>
#include <utility>

#include "kit/compact_json.hpp"
#include "kt_app_lib/response/zip_writer.hpp"

namespace kt_app_lib::response::stored {

namespace {

constexpr std::size_t kCheckPiece = 64 * 1024;

// Drawn once and then kept for the life of the process. The text that is written and the mark that
// is searched for are built by separate calls and match only because this value stays the same.
const std::string& nonce() {
  static const std::string drawn = [] {
    std::random_device device;
    const std::uint64_t n = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    return std::to_string(n);
  }();
  return drawn;
}

}  // namespace

// The mark includes the quotes around the string, so cutting it out lets the document stand as a
// JSON value of its own and not as a string.
std::string written_placeholder(std::string_view column) {
  std::string out;
  kit::append_json_string(out, placeholder(column).as_string());
  return out;
}

kit::Value placeholder(std::string_view column) {
  // Control characters, which the writer escapes, so that no text that is not this very
  // string writes the same way.
  return kit::Value("\x01kt-stored " + std::string(column) + " " + nonce() + "\x01");
}

// Failures found here, from a missing mark to a changed document, give an empty optional and not a
// DbErr, so the caller can fall back.
std::expected<std::optional<RowText>, db::DbErr> cut(db::Connection& conn, const std::string& written,
                                                    const std::vector<db::StoredText>& documents) {
  struct At {
    std::size_t offset, length;
    const db::StoredText* document;
  };
  std::vector<At> found;
  for (const auto& d : documents) {
    const std::string mark = written_placeholder(d.column);
    const auto at = written.find(mark);
    if (at == std::string::npos || written.find(mark, at + 1) != std::string::npos) return std::optional<RowText>();
    found.push_back(At{at, mark.size(), &d});
  }
  // Documents may be listed in another order than their columns were written. Two entries for the
  // same column find the same offset, and the check against from below then rejects them.
  std::sort(found.begin(), found.end(), [](const At& a, const At& b) { return a.offset < b.offset; });

  RowText text;
  zip::Crc32 crc;
  std::size_t from = 0;
  std::string piece;
  for (const auto& at : found) {
    if (at.offset < from) return std::optional<RowText>();  // overlapping marks
    // For {"id":7,"data":MARK} the parts are {"id":7,"data": then the document, then }. Literals
    // and documents alternate, so n documents give 2n + 1 parts, and a literal between them may be
    // empty.
    Part literal{written.substr(from, at.offset - from), std::nullopt};
    crc.add(literal.literal);
    text.size += literal.literal.size();
    text.parts.push_back(std::move(literal));
    // The document read once, as it will be sent: checked, and counted in the CRC.
    const db::StoredText& d = *at.document;
    kit::CompactJsonCheck check;
    for (std::uint64_t offset = 0; offset < d.size;) {
      // The last piece is cut to what remains: a document of 150 KiB is read as 64, 64 and 22 KiB.
      piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kCheckPiece, d.size - offset)));
      if (auto read = db::read_text(conn, d, offset, std::span(piece)); !read)
        return std::optional<RowText>();  // changed or gone: the caller reads it whole
      if (!check.feed(piece)) return std::optional<RowText>();
      crc.add(piece);
      offset += piece.size();
    }
    if (!check.finish()) return std::optional<RowText>();
    text.size += d.size;
    text.parts.push_back(Part{{}, d});
    from = at.offset + at.length;
  }
  Part rest{written.substr(from), std::nullopt};
  crc.add(rest.literal);
  text.size += rest.literal.size();
  text.parts.push_back(std::move(rest));
  // Asked again after the reads, since a document checked early may have changed while later ones
  // were being read.
  for (const auto& d : documents)
    if (!db::unchanged(d)) return std::optional<RowText>();
  text.crc = crc.value();
  return std::optional<RowText>(std::move(text));
}

// Appends exactly n bytes or fails; asking for more than the parts hold is an error, so callers
// limit n to what is left. A connection is leased when the first document bytes are needed and
// returned at the end of the call, so none is held between calls.
std::expected<void, error::Error> RowReader::read(std::string& out, std::size_t n) {
  std::optional<db::ConnectionPool::Lease> conn;
  while (n > 0) {
    if (part_ >= text_.parts.size()) return std::unexpected(error::Error::generic("read past the stored row's text"));
    const Part& part = text_.parts[part_];
    const std::uint64_t whole = part.document ? part.document->size : part.literal.size();
    // An empty part gives take 0 and n stays as it was; the position then equals the part's size
    // and the loop moves on to the next part.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(whole - within_, n));
    if (!part.document) {
      out.append(part.literal, static_cast<std::size_t>(within_), take);
    } else if (take > 0) {
      if (!conn) {
        auto lease = web::request::connection(app_);
        if (!lease) return std::unexpected(std::move(lease.error()));
        conn.emplace(std::move(*lease));
      }
      // The output is grown first and the bytes are read straight into the new end, which spares a
      // second buffer. After a failed read, out keeps that extra length and must not be used.
      const std::size_t base = out.size();
      out.resize(base + take);
      if (auto read = db::read_text(**conn, *part.document, within_, std::span(out).subspan(base, take)); !read)
        return std::unexpected(error::Error(std::move(read.error())));
    }
    within_ += take;
    given_ += take;
    n -= take;
    if (within_ == whole) {
      ++part_;
      within_ = 0;
    }
  }
  return {};
}

std::expected<bool, std::string> RowReply::next(std::string& out) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(reader_.left(), kPiece));
  if (auto read = reader_.read(out, n); !read) return std::unexpected(read.error().debug());
  return reader_.left() > 0;
}

// Turns a written reply into a streamed one. The reply is consumed either way, so a caller that
// gets an empty optional has to build a new one.
std::expected<std::optional<web::HttpResponse>, db::DbErr> as_row_reply(const web::request::AppData& app,
                                                                        db::Connection& conn,
                                                                        web::HttpResponse reply,
                                                                        const std::vector<db::StoredText>& documents) {
  auto text = cut(conn, reply.body, documents);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<web::HttpResponse>();
  // The parts hold their own copies of the literal text, so the written body can be dropped once
  // the cut has succeeded.
  reply.body = std::string();
  reply.stream = std::make_shared<RowReply>(app, std::move(**text));
  return std::optional<web::HttpResponse>(std::move(reply));
}

}  // namespace kt_app_lib::response::stored
