// The recipe log files of a user (local/logs/<user>): a sorted, paged listing, one
// file's text, removal and the contents for a download. Every path a request brings is
// used only when its canonical form (links, "." and ".." resolved) lies strictly inside
// the canonical form of that user's folder; any other path fails as a missing file does.
// Blocking file-system work: request workers only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/device/user.hpp"
#include "common/fs/fd.hpp"
#include "common/fs/files.hpp"
#include "common/system/settings.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/response/zip_writer.hpp"
#include "kt_app_lib/server/routes.hpp"
#include "kt_app_lib/web/http.hpp"
#include "kt_app_lib/web/pagination.hpp"

namespace kt_app_lib::response::recipe_logs {

using common::user::UserId;

// "name" for exactly "name", else "timestamp".
std::string_view extract_recipe_logs_sort_key(const std::optional<std::string>& key);

// The listing reply ("successfully fetched recipe logs"): {"recipe_logs": [...], then the
// pagination block}, total_pages = total_records / per_page rounded down.
server::http::Reply get_user_log_files(const server::http::Context& ctx, const UserId& user,
                                       const std::optional<web::pagination::PaginationRequestQuery>& query);
// One file's reply ("successfully fetched recipe log"): {"content", "filename"}, the
// content sent from the file in pieces (LogText); the query's `path` missing or repeated
// is code 4.
server::http::Reply get_user_recipe_log(const server::http::Context& ctx, const UserId& user);

// Removes each path in order; the first failure ends it (earlier removals stay). Gives
// the paths as requested.
std::expected<std::vector<std::string>, error::Error> delete_user_recipe_logs(
    const common::system::SystemSettings& settings, const UserId& user, const std::vector<std::string>& paths);
// One log file for a reply, sent in pieces of about kPiece bytes: a reply never holds the
// whole file, however large its recipe wrote it. It is opened beneath the user's folder
// without following a link and read from that one descriptor twice, up to the size it
// had when opened: when opened, to check that it is UTF-8 and to count its size, its
// CRC-32 and the length of its text escaped as in a JSON string; then as it is sent, its
// CRC-32 counted again. A file that changed in between fails the read that finds it, at
// the latest the one of its last bytes, so its reply is broken off, never ended as if
// whole.
class LogText {
 public:
  static constexpr std::size_t kPiece = 64 * 1024;

  const std::string& filename() const { return filename_; }
  std::uint64_t size() const { return size_; }
  std::uint32_t crc() const { return crc_; }
  // Of its text escaped as within a JSON string (the quotes left out).
  std::uint64_t json_size() const { return json_size_; }
  std::uint64_t left() const { return size_ - given_; }

  // Appends exactly `n` more bytes of the file (never past its end) to `out`.
  std::expected<void, error::Error> read(std::string& out, std::size_t n);
  // Appends the next piece of the file to `out`, escaped as within a JSON string.
  std::expected<void, error::Error> read_escaped(std::string& out);

 private:
  friend class LogFiles;
  LogText(common::fs::UniqueFd fd, std::string filename) : fd_(std::move(fd)), filename_(std::move(filename)) {}
  std::expected<std::string, error::Error> next_piece(std::size_t n);
  std::expected<void, error::Error> taken(std::size_t n);

  common::fs::UniqueFd fd_;
  std::string filename_;
  std::uint64_t size_ = 0;
  std::uint32_t crc_ = 0;
  std::uint64_t json_size_ = 0;
  std::uint64_t given_ = 0;
  zip::Crc32 sent_;  // of the bytes given so far
};

// A reply body of the file's bytes as they are (its size known: the Content-Length), and a
// download archive's entry of them.
std::shared_ptr<web::ReplyBody> file_body(LogText text);
std::unique_ptr<zip::EntryPieces> file_entry(LogText text);

// The files of a download, opened one at a time: the user's folder is opened and every
// path checked at the start, and each file is opened beneath the folder's descriptor only
// when its turn comes, so a download holds one piece of one file at a time.
class LogFiles {
 public:
  // Fails as a missing file for a path that names nothing strictly inside the folder,
  // and with the folder's own error when it cannot be opened.
  static std::expected<LogFiles, error::Error> open(const common::system::SystemSettings& settings,
                                                    const UserId& user, const std::vector<std::string>& paths);
  std::size_t size() const { return parts_.size(); }
  // The file at `index`, opened and checked (see LogText); a file that is gone, a link or
  // no regular file fails as a missing one, text that is not UTF-8 as invalid data.
  std::expected<LogText, error::Error> open_file(std::size_t index) const;
  // The file name of each file, in order (as read() gives it).
  std::vector<std::string> names() const;

 private:
  LogFiles(common::fs::UniqueFd folder, std::vector<std::string> requested,
           std::vector<std::vector<std::string>> parts)
      : folder_(std::move(folder)), requested_(std::move(requested)), parts_(std::move(parts)) {}
  common::fs::UniqueFd folder_;
  std::vector<std::string> requested_;
  std::vector<std::vector<std::string>> parts_;  // of each path, below the folder
};

}  // namespace kt_app_lib::response::recipe_logs
