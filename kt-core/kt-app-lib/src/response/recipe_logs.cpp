/*
 * Lists a user's log files in sorted pages, serves one log inside a JSON reply, deletes logs, and
 * opens logs for sending as a raw body or a zip entry. A requested path is first reduced to
 * components below the user's log folder, then opened or unlinked relative to that folder's
 * descriptor. Opening a file for sending reads it through once to measure its size, escaped length
 * and CRC and to check its UTF-8. The bytes are read a second time while the reply goes out, and
 * the CRC of that pass is compared with the first before the last piece is handed over.
 */
#include "kt_app_lib/response/recipe_logs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fs/beneath.hpp"
#include "common/system/settings/logs.hpp"
#include "common/text/utf8.hpp"
#include "kit/serde.hpp"
#include "kt_app_lib/response/stored_rows.hpp"
#include "kt_app_lib/web/response.hpp"
#include "../web/query_impl.hpp"

namespace kt_app_lib::response::recipe_logs {

namespace {

namespace fs = common::fs;
using common::io::ErrorKind;

struct RecipeLogFileQuery {
  std::string path;
  static constexpr auto kit_record() {
    return kit::record("RecipeLogFileQuery", kit::field("path", &RecipeLogFileQuery::path));
  }
};

error::Error not_found(const std::string& path) {
  return error::Error(common::io::Error::custom(ErrorKind::NotFound, "no such recipe log file: " + path));
}

// The components of the entry `requested` below the user's folder `dir`. The listing
// gives the folder's canonical path followed by the file's name; the folder's path as the
// settings give it is taken too. Refused like a missing file unless the path names an
// entry strictly inside the folder without "..".
std::expected<std::vector<std::string>, error::Error> parts_below(const std::filesystem::path& dir,
                                                                  const std::string& requested) {
  // Normalizing works on the text alone, without touching the disk. With dir /data/logs, a request
  // for /data/logs/x/../a.log becomes /data/logs/a.log and then the relative path a.log.
  const std::filesystem::path asked = std::filesystem::path(requested).lexically_normal();
  std::filesystem::path relative = asked.lexically_relative(dir.lexically_normal());
  // A path that isn't below the folder as the settings spell it gives an empty relative path or
  // one starting with "..". Only then is the canonical spelling tried, which differs when the
  // configured path runs through a link.
  if (auto canonical = fs::canonicalize(dir); canonical && (relative.empty() || *relative.begin() == ".."))
    relative = asked.lexically_relative(*canonical);
  auto parts = fs::beneath::components(relative);
  if (relative.empty() || !parts) return std::unexpected(not_found(requested));
  return std::move(*parts);
}

// The user's log folder, opened, and the path of the entry `requested` below it.
struct Located {
  // The components are resolved against this descriptor, so it has to stay open as long as they
  // are in use.
  fs::UniqueFd folder;
  std::vector<std::string> parts;
};
// Opens the folder before looking at the requested path, so a folder that can't be opened is
// reported as its own error and not as a missing log.
std::expected<Located, error::Error> locate(const common::system::SystemSettings& settings, const UserId& user,
                                            const std::string& requested) {
  const std::filesystem::path dir = settings.user_logs_path(user.to_string());
  auto folder = fs::beneath::open_folder(dir);
  if (!folder) return std::unexpected(error::Error(std::move(folder.error())));
  auto parts = parts_below(dir, requested);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return Located{std::move(*folder), std::move(*parts)};
}

// `bytes` as within a JSON string, escaped byte by byte as the writer does: a piece may
// end within a character.
std::string escaped(std::string_view bytes) {
  // The writer puts a quote at both ends and the substr drops them: a"b is written as "a\"b", six
  // characters, and four are kept.
  std::string quoted;
  kit::append_json_string(quoted, bytes);
  return quoted.substr(1, quoted.size() - 2);
}

error::Error invalid_utf8() { return error::Error(common::error::Error(common::io::Error::invalid_utf8())); }

error::Error changed(const std::string& filename) {
  return error::Error(
      common::io::Error::custom(ErrorKind::InvalidData, "the log file " + filename + " changed while it was sent"));
}

// A reply body of the file's bytes as they are.
class FileBody final : public web::ReplyBody {
 public:
  explicit FileBody(LogText text) : text_(std::move(text)) {}
  std::expected<bool, std::string> next(std::string& out) override {
    // For an empty log n is 0, the read does nothing, and the result is false at once. True means
    // that more bytes are left for another call.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(text_.left(), LogText::kPiece));
    if (auto read = text_.read(out, n); !read) return std::unexpected(read.error().debug());
    return text_.left() > 0;
  }
  std::optional<std::uint64_t> size() const override { return text_.size(); }

 private:
  LogText text_;
};

// Serves one log as a zip entry. Size and CRC come from the pass made in open_file, so both are
// known before the first byte is read here.
class FileEntry final : public zip::EntryPieces {
 public:
  explicit FileEntry(LogText text) : text_(std::move(text)) {}
  std::uint64_t size() const override { return text_.size(); }
  std::uint32_t crc() const override { return text_.crc(); }
  std::expected<void, error::Error> read(std::string& out, std::size_t n) override { return text_.read(out, n); }

 private:
  LogText text_;
};

// The reply of one log: the text written for it with a placeholder for its content, cut
// there, and the content sent escaped between the two parts.
class LogReply final : public web::ReplyBody {
 public:
  LogReply(std::string head, LogText text, std::string tail)
      : head_(std::move(head)), text_(std::move(text)), tail_(std::move(tail)) {}
  std::expected<bool, std::string> next(std::string& out) override {
    // The head goes out on the first call only, together with the first piece. A log that fits in
    // one piece, or an empty one, is therefore finished in a single call with the tail added.
    if (!started_) {
      out.append(head_);
      started_ = true;
    }
    // A failed read ends the reply before the tail is written, so a log that changed doesn't end
    // up as complete JSON.
    if (text_.left() > 0) {
      if (auto read = text_.read_escaped(out); !read) return std::unexpected(read.error().debug());
    }
    if (text_.left() > 0) return true;
    out.append(tail_);
    return false;
  }
  // The middle term is the escaped length, not the file's size. It was summed over the pieces of
  // open_file, and since escaping goes byte by byte the sum holds even if the pieces are split
  // differently here.
  std::optional<std::uint64_t> size() const override { return head_.size() + text_.json_size() + tail_.size(); }

 private:
  std::string head_;
  LogText text_;
  std::string tail_;
  bool started_ = false;
};

error::Error common_error(common::error::Error e) { return error::Error(std::move(e)); }

}  // namespace

// An absent or unknown key falls back to sorting by timestamp.
std::string_view extract_recipe_logs_sort_key(const std::optional<std::string>& key) {
  return key && *key == "name" ? "name" : "timestamp";
}

server::http::Reply get_user_log_files(const server::http::Context& ctx, const UserId& user,
                                       const std::optional<web::pagination::PaginationRequestQuery>& query) {
  const web::pagination::PaginationRequestQuery q = query.value_or(web::pagination::PaginationRequestQuery{});
  const bool by_name = extract_recipe_logs_sort_key(q.sort_key) == "name";
  auto p = web::pagination::params(q, by_name);
  auto files = common::system::settings::logs::get_user_log_files(ctx.state->settings(), user.to_string());
  if (!files) return std::unexpected(common_error(std::move(files.error())));
  const bool asc = p.order == web::pagination::Order::Asc;
  // Descending order swaps the operands instead of negating the result, which keeps the comparison
  // strict for equal values as std::stable_sort requires. Files with equal keys stay in the order
  // they were listed in.
  std::stable_sort(files->begin(), files->end(), [&](const fs::FileInfo& a, const fs::FileInfo& b) {
    if (by_name) return asc ? a.name < b.name : b.name < a.name;
    return asc ? a.timestamp < b.timestamp : b.timestamp < a.timestamp;
  });
  const auto total = static_cast<std::int64_t>(files->size());
  // Both ends are clamped to the total. With 25 files, offset 20 and 10 per page, rows 20 to 24
  // are given; offset 40 gives begin and end 25, an empty page and no error.
  const auto begin = std::min<std::int64_t>(p.offset(), total);
  const auto end = std::min<std::int64_t>(begin + p.per_page, total);
  kit::Array rows;
  for (auto i = begin; i < end; ++i) {
    const auto& f = (*files)[static_cast<std::size_t>(i)];
    // Only the files on this page are checked, and one that fails the check fails the whole
    // request.
    if (auto checked = fs::check_utf8_paths(f); !checked) return std::unexpected(error::Error(std::move(checked.error())));
    rows.push_back(kit::to_value(f));
  }
  // The count is capped at INT32_MAX before narrowing, so a larger total can't wrap to a negative
  // number.
  const auto records = static_cast<std::int32_t>(std::min<std::int64_t>(total, INT32_MAX));
  auto block = web::pagination::PaginationResponsePayload::from_params(p, q.sort_key, records,
                                                                       records / static_cast<std::int32_t>(p.per_page));
  web::response::JSONResponse<kit::Value> reply;
  reply.data = web::pagination::paged("recipe_logs", kit::Value(std::move(rows)), block);
  reply.message = "successfully fetched recipe logs";
  return web::request::render::json(200, reply);
}

server::http::Reply get_user_recipe_log(const server::http::Context& ctx, const UserId& user) {
  auto q = web::query::detail::read<RecipeLogFileQuery>(ctx.request.query);
  if (!q) return std::unexpected(error::Error::response(error::ResponseErrorCode::MissingRequestContent));
  auto files = LogFiles::open(ctx.state->settings(), user, {q->path});
  if (!files) return std::unexpected(std::move(files.error()));
  // One path was passed to open, so its file has index 0. This is the pass that measures and
  // checks the content; its errors still become an ordinary error reply because nothing has been
  // sent yet.
  auto file = files->open_file(0);
  if (!file) return std::unexpected(std::move(file.error()));
  kit::Object data;
  // The reply is rendered with a short mark in place of the content, so the log itself is never
  // held whole in the body.
  data.emplace_back("content", stored::placeholder("content"));
  data.emplace_back("filename", kit::Value(file->filename()));
  web::response::JSONResponse<kit::Value> reply;
  reply.data = kit::Value(std::move(data));
  reply.message = "successfully fetched recipe log";
  auto written = web::request::render::json(200, reply);
  if (!written) return written;
  // The placeholder is a string no file name holds: it stands once in the text.
  const std::string mark = stored::written_placeholder("content");
  std::string& body = written->body;
  const auto at = body.find(mark);
  // The mark has to occur exactly once. With none or two there is no single place to cut, so the
  // request fails.
  if (at == std::string::npos || body.find(mark, at + 1) != std::string::npos)
    return std::unexpected(error::Error::generic("the log's reply could not be cut at its content"));
  std::string head = body.substr(0, at + 1);  // with the content's opening quote
  // The mark includes its quotes, and both stay in the reply because the content is sent as a JSON
  // string. For {"content":"X"} the mark "X" is at 11 with length 3: the head ends after index 11
  // and the tail starts at 13, the closing quote.
  std::string tail = body.substr(at + mark.size() - 1);
  body.clear();
  // The stream now carries head, content and tail, while the status and the rest of the rendered
  // reply are kept.
  written->stream = std::make_shared<LogReply>(std::move(head), std::move(*file), std::move(tail));
  return written;
}

// Deletes in the given order and stops at the first failure; files removed before it stay removed.
// A path given twice fails as not found the second time, unless something recreated the file. On
// success the paths are returned as they were requested.
std::expected<std::vector<std::string>, error::Error> delete_user_recipe_logs(
    const common::system::SystemSettings& settings, const UserId& user, const std::vector<std::string>& paths) {
  for (const auto& requested : paths) {
    // The entry at the requested place is removed as it is there, a link as the link and
    // never what it leads to, from the folder that holds it, reached without a link.
    auto at = locate(settings, user, requested);
    if (!at) return std::unexpected(std::move(at.error()));
    // Everything but the last component leads to the holding folder: {"sub", "a.log"} gives
    // {"sub"}, and {"a.log"} gives an empty list. There must be at least one component, or end() -
    // 1 would be out of range.
    std::vector<std::string> up(at->parts.begin(), at->parts.end() - 1);
    auto holder = fs::beneath::open(at->folder.get(), up, fs::beneath::Kind::Directory);
    if (!holder) {
      if (fs::beneath::is_no_file(holder.error()))
        return std::unexpected(not_found(requested));
      return std::unexpected(error::Error(std::move(holder.error())));
    }
    // With flags 0 this acts like unlink and not rmdir, so a directory at that place gives an
    // error. errno is read right after the call, before anything else can overwrite it.
    if (::unlinkat(holder->get(), at->parts.back().c_str(), 0) != 0) {
      if (errno == ENOENT) return std::unexpected(not_found(requested));
      return std::unexpected(error::Error(common::io::Error::os(errno)));
    }
  }
  return paths;
}

// Resolves the paths before any log is opened, so one refused path fails the whole set. This
// settles only where a path points; whether the file exists shows in open_file. The requested
// paths and their components share the same index.
std::expected<LogFiles, error::Error> LogFiles::open(const common::system::SystemSettings& settings,
                                                     const UserId& user, const std::vector<std::string>& paths) {
  const std::filesystem::path dir = settings.user_logs_path(user.to_string());
  auto folder = fs::beneath::open_folder(dir);
  if (!folder) return std::unexpected(error::Error(std::move(folder.error())));
  std::vector<std::vector<std::string>> parts;
  parts.reserve(paths.size());
  for (const auto& requested : paths) {
    auto below = parts_below(dir, requested);
    if (!below) return std::unexpected(std::move(below.error()));
    parts.push_back(std::move(*below));
  }
  return LogFiles(std::move(*folder), paths, std::move(parts));
}

// Reads the whole file once and returns a LogText holding the descriptor and what was measured. An
// index outside the list throws std::out_of_range from at().
std::expected<LogText, error::Error> LogFiles::open_file(std::size_t index) const {
  const auto& parts = parts_.at(index);
  auto fd = fs::beneath::open(folder_.get(), parts, fs::beneath::Kind::File);
  if (!fd) {
    if (fs::beneath::is_no_file(fd.error())) return std::unexpected(not_found(requested_.at(index)));
    return std::unexpected(error::Error(common::error::Error(std::move(fd.error()))));
  }
  // No more than the size it had when opened: a file its writer keeps filling would
  // otherwise hold this reader for as long as the writer goes on.
  auto meta = fs::metadata_of(fd->get());
  if (!meta) return std::unexpected(error::Error(common::error::Error(std::move(meta.error()))));
  // The descriptor moves into the LogText, so the later reads go to the same open file even if its
  // name is removed or reused meanwhile.
  LogText text(std::move(*fd), fs::file_name_lossy(parts.back()));
  zip::Crc32 crc;
  std::string carry;  // a character cut off at the end of the last piece
  // size_ serves as the read offset during the loop and is the measured size after it. It grows by
  // what was really read, which may be less than a full piece.
  while (text.size_ < meta->size) {
    auto piece = fs::beneath::read(text.fd_.get(), text.size_, std::min<std::uint64_t>(meta->size - text.size_, LogText::kPiece));
    if (!piece) return std::unexpected(error::Error(common::error::Error(std::move(piece.error()))));
    if (piece->empty()) break;  // shorter now
    crc.add(*piece);
    // Counted on the escaped form: a newline is one byte in the file and two, \n, in the reply.
    text.json_size_ += escaped(*piece).size();
    carry.append(*piece);
    // A character may be split between pieces. If one ends with C3, the first byte of é, that byte
    // stays in carry and is checked together with the A9 that starts the next. npos marks bytes
    // that can't be valid however they continue.
    const std::size_t whole = common::text::utf8_complete_prefix(carry);
    if (whole == std::string::npos) return std::unexpected(invalid_utf8());
    carry.erase(0, whole);
    text.size_ += piece->size();
  }
  // Bytes still carried here are a character that never got its end, so the text is refused as
  // invalid UTF-8.
  if (!carry.empty()) return std::unexpected(invalid_utf8());
  text.crc_ = crc.value();
  return text;
}

// Reads exactly n bytes at the current position without advancing it. Coming up short means the
// file no longer has the size measured at opening.
std::expected<std::string, error::Error> LogText::next_piece(std::size_t n) {
  auto piece = fs::beneath::read(fd_.get(), given_, n);
  if (!piece) return std::unexpected(error::Error(common::error::Error(std::move(piece.error()))));
  if (piece->size() != n) return std::unexpected(changed(filename_));
  return std::move(*piece);
}

// After `n` more bytes were given: at the end, what was sent must be what was checked.
std::expected<void, error::Error> LogText::taken(std::size_t n) {
  given_ += n;
  // The CRC can be compared only once the last byte is counted. The caller must therefore add the
  // piece to sent_ before calling this.
  if (given_ == size_ && sent_.value() != crc_) return std::unexpected(changed(filename_));
  return {};
}

// Appends up to n raw bytes, limited to what is left, so asking for more than that is no error. On
// failure, out may already hold earlier pieces.
std::expected<void, error::Error> LogText::read(std::string& out, std::size_t n) {
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left()));
  while (n > 0) {
    const std::size_t take = std::min(n, kPiece);
    auto piece = next_piece(take);
    if (!piece) return std::unexpected(std::move(piece.error()));
    sent_.add(*piece);
    // Checked before the append: if the CRC differs, the last piece is withheld and the output
    // stays short of the announced size.
    if (auto done = taken(take); !done) return done;
    out.append(*piece);
    n -= take;
  }
  return {};
}

// Gives at most one piece per call, measured in raw bytes; out can grow by more because of the
// escapes. The CRC is taken over the raw bytes, as in open_file.
std::expected<void, error::Error> LogText::read_escaped(std::string& out) {
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left(), kPiece));
  if (take == 0) return {};
  auto piece = next_piece(take);
  if (!piece) return std::unexpected(std::move(piece.error()));
  sent_.add(*piece);
  if (auto done = taken(take); !done) return done;
  out.append(escaped(*piece));
  return {};
}

std::shared_ptr<web::ReplyBody> file_body(LogText text) { return std::make_shared<FileBody>(std::move(text)); }

std::unique_ptr<zip::EntryPieces> file_entry(LogText text) { return std::make_unique<FileEntry>(std::move(text)); }

std::vector<std::string> LogFiles::names() const {
  std::vector<std::string> names;
  names.reserve(parts_.size());
  for (const auto& p : parts_) names.push_back(fs::file_name_lossy(p.back()));
  return names;
}

}  // namespace kt_app_lib::response::recipe_logs
