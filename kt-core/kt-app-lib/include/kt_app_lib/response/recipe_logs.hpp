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
// The text and file name of each path, in order; the first failure ends it.
std::expected<std::vector<common::fs::FileContent>, error::Error> get_recipe_logs_by_paths(
    const common::system::SystemSettings& settings, const UserId& user, const std::vector<std::string>& paths);

}  // namespace kt_app_lib::response::recipe_logs
