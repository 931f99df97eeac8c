#include "kt_app_lib/response/recipe_logs.hpp"

#include <algorithm>

#include "common/system/settings/logs.hpp"
#include "kit/serde.hpp"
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

// The canonical path of `requested` when it lies strictly inside the user's folder.
std::expected<std::filesystem::path, error::Error> resolve(const common::system::SystemSettings& settings,
                                                           const UserId& user, const std::string& requested) {
  auto folder = fs::canonicalize(settings.user_logs_path(user.to_string()));
  if (!folder) return std::unexpected(error::Error(std::move(folder.error())));
  auto path = fs::canonicalize(requested);
  if (!path) return std::unexpected(not_found(requested));
  auto rel = path->lexically_relative(*folder);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::unexpected(not_found(requested));
  return std::move(*path);
}

// Where the entry that `requested` names sits: its folder resolved, its own name kept,
// so a link is named as the link. Refused like a missing file unless the entry itself,
// and not only what it leads to, lies strictly inside the user's folder.
std::expected<std::filesystem::path, error::Error> entry_location(const common::system::SystemSettings& settings,
                                                                  const UserId& user, const std::string& requested) {
  const std::filesystem::path path(requested);
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(not_found(requested));
  auto folder = fs::canonicalize(settings.user_logs_path(user.to_string()));
  if (!folder) return std::unexpected(error::Error(std::move(folder.error())));
  auto parent = fs::canonicalize(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  if (!parent) return std::unexpected(not_found(requested));
  auto rel = parent->lexically_relative(*folder);
  if (rel.empty() || *rel.begin() == "..") return std::unexpected(not_found(requested));
  return *parent / name;
}

error::Error common_error(common::error::Error e) { return error::Error(std::move(e)); }

}  // namespace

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
  std::stable_sort(files->begin(), files->end(), [&](const fs::FileInfo& a, const fs::FileInfo& b) {
    if (by_name) return asc ? a.name < b.name : b.name < a.name;
    return asc ? a.timestamp < b.timestamp : b.timestamp < a.timestamp;
  });
  const auto total = static_cast<std::int64_t>(files->size());
  const auto begin = std::min<std::int64_t>(p.offset(), total);
  const auto end = std::min<std::int64_t>(begin + p.per_page, total);
  kit::Array rows;
  for (auto i = begin; i < end; ++i) {
    const auto& f = (*files)[static_cast<std::size_t>(i)];
    if (auto checked = fs::check_utf8_paths(f); !checked) return std::unexpected(error::Error(std::move(checked.error())));
    rows.push_back(kit::to_value(f));
  }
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
  auto path = resolve(ctx.state->settings(), user, q->path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto file = fs::read_file_content_and_filename(*path);
  if (!file) return std::unexpected(common_error(std::move(file.error())));
  kit::Object data;
  data.emplace_back("content", kit::Value(std::move(file->content)));
  data.emplace_back("filename", kit::Value(std::move(file->filename)));
  web::response::JSONResponse<kit::Value> reply;
  reply.data = kit::Value(std::move(data));
  reply.message = "successfully fetched recipe log";
  return web::request::render::json(200, reply);
}

std::expected<std::vector<std::string>, error::Error> delete_user_recipe_logs(
    const common::system::SystemSettings& settings, const UserId& user, const std::vector<std::string>& paths) {
  for (const auto& requested : paths) {
    // What the path leads to must be inside the folder, and so must the entry that is
    // removed: the one at the requested place, a link itself and never its target.
    auto path = resolve(settings, user, requested);
    if (!path) return std::unexpected(std::move(path.error()));
    auto entry = entry_location(settings, user, requested);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (auto removed = fs::delete_files({*entry}); !removed)
      return std::unexpected(common_error(std::move(removed.error())));
  }
  return paths;
}

std::expected<std::vector<fs::FileContent>, error::Error> get_recipe_logs_by_paths(
    const common::system::SystemSettings& settings, const UserId& user, const std::vector<std::string>& paths) {
  std::vector<fs::FileContent> out;
  for (const auto& requested : paths) {
    auto path = resolve(settings, user, requested);
    if (!path) return std::unexpected(std::move(path.error()));
    auto file = fs::read_file_content_and_filename(*path);
    if (!file) return std::unexpected(common_error(std::move(file.error())));
    out.push_back(std::move(*file));
  }
  return out;
}

}  // namespace kt_app_lib::response::recipe_logs
