// The recipe log files of a user (local/logs/<user>): a sorted, paged listing, one
// file's text, removal and the contents for a download. Every path a request brings is
// used only when its canonical form (links, "." and ".." resolved) lies strictly inside
// the canonical form of that user's folder; any other path fails as a missing file does.
// Blocking file-system work: request workers only.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/device/user.hpp"
#include "common/fs/fd.hpp"
#include "common/fs/files.hpp"
#include "common/system/settings.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/server/routes.hpp"
#include "kt_app_lib/web/pagination.hpp"

namespace kt_app_lib::response::recipe_logs {

using common::user::UserId;

// "name" for exactly "name", else "timestamp".
std::string_view extract_recipe_logs_sort_key(const std::optional<std::string>& key);

// The listing reply ("successfully fetched recipe logs"): {"recipe_logs": [...], then the
// pagination block}, total_pages = total_records / per_page rounded down.
server::http::Reply get_user_log_files(const server::http::Context& ctx, const UserId& user,
                                       const std::optional<web::pagination::PaginationRequestQuery>& query);
// One file's reply ("successfully fetched recipe log"): {"content", "filename"}; the
// query's `path` missing or repeated is code 4.
server::http::Reply get_user_recipe_log(const server::http::Context& ctx, const UserId& user);

// Removes each path in order; the first failure ends it (earlier removals stay). Gives
// the paths as requested.
std::expected<std::vector<std::string>, error::Error> delete_user_recipe_logs(
    const common::system::SystemSettings& settings, const UserId& user, const std::vector<std::string>& paths);
// The files of a download, read one at a time: the user's folder is opened and every
// path checked at the start, and each file is opened beneath the folder's descriptor and
// read only when its turn comes, so a download holds one file's text at a time.
class LogFiles {
 public:
  // Fails as a missing file for a path that names nothing strictly inside the folder,
  // and with the folder's own error when it cannot be opened.
  static std::expected<LogFiles, error::Error> open(const common::system::SystemSettings& settings,
                                                    const UserId& user, const std::vector<std::string>& paths);
  std::size_t size() const { return parts_.size(); }
  // The text and file name of the file at `index`; a file that is gone, a link or no
  // regular file fails as a missing one.
  std::expected<common::fs::FileContent, error::Error> read(std::size_t index) const;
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
