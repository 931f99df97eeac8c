#include "kt_app_lib/response/recipe_logs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fs/beneath.hpp"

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

// The components of the entry `requested` below the user's folder `dir`. The listing
// gives the folder's canonical path followed by the file's name; the folder's path as the
// settings give it is taken too. Refused like a missing file unless the path names an
// entry strictly inside the folder without "..".
std::expected<std::vector<std::string>, error::Error> parts_below(const std::filesystem::path& dir,
                                                                  const std::string& requested) {
  const std::filesystem::path asked = std::filesystem::path(requested).lexically_normal();
  std::filesystem::path relative = asked.lexically_relative(dir.lexically_normal());
  if (auto canonical = fs::canonicalize(dir); canonical && (relative.empty() || *relative.begin() == ".."))
    relative = asked.lexically_relative(*canonical);
  auto parts = fs::beneath::components(relative);
  if (relative.empty() || !parts) return std::unexpected(not_found(requested));
  return std::move(*parts);
}

// The user's log folder, opened, and the path of the entry `requested` below it.
struct Located {
  fs::UniqueFd folder;
  std::vector<std::string> parts;
};
std::expected<Located, error::Error> locate(const common::system::SystemSettings& settings, const UserId& user,
                                            const std::string& requested) {
  const std::filesystem::path dir = settings.user_logs_path(user.to_string());
  auto folder = fs::beneath::open_folder(dir);
  if (!folder) return std::unexpected(error::Error(std::move(folder.error())));
  auto parts = parts_below(dir, requested);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return Located{std::move(*folder), std::move(*parts)};
}

// The file below `folder` at `parts` (asked for as `requested`), read from one
// descriptor opened without following a link.
std::expected<fs::FileContent, error::Error> read_below(int folder, const std::vector<std::string>& parts,
                                                        const std::string& requested) {
  auto fd = fs::beneath::open(folder, parts, fs::beneath::Kind::File);
  if (!fd) {
    if (fs::beneath::is_no_file(fd.error())) return std::unexpected(not_found(requested));
    return std::unexpected(error::Error(std::move(fd.error())));
  }
  auto file = fs::read_file_content_and_filename(fd->get(), parts.back());
  if (!file) return std::unexpected(error::Error(std::move(file.error())));
  return std::move(*file);
}

std::expected<fs::FileContent, error::Error> read_log(const common::system::SystemSettings& settings,
                                                      const UserId& user, const std::string& requested) {
  auto at = locate(settings, user, requested);
  if (!at) return std::unexpected(std::move(at.error()));
  return read_below(at->folder.get(), at->parts, requested);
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
  auto file = read_log(ctx.state->settings(), user, q->path);
  if (!file) return std::unexpected(std::move(file.error()));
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
    // The entry at the requested place is removed as it is there, a link as the link and
    // never what it leads to, from the folder that holds it, reached without a link.
    auto at = locate(settings, user, requested);
    if (!at) return std::unexpected(std::move(at.error()));
    std::vector<std::string> up(at->parts.begin(), at->parts.end() - 1);
    auto holder = fs::beneath::open(at->folder.get(), up, fs::beneath::Kind::Directory);
    if (!holder) {
      if (fs::beneath::is_no_file(holder.error()))
        return std::unexpected(not_found(requested));
      return std::unexpected(error::Error(std::move(holder.error())));
    }
    if (::unlinkat(holder->get(), at->parts.back().c_str(), 0) != 0) {
      if (errno == ENOENT) return std::unexpected(not_found(requested));
      return std::unexpected(error::Error(common::io::Error::os(errno)));
    }
  }
  return paths;
}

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

std::expected<fs::FileContent, error::Error> LogFiles::read(std::size_t index) const {
  return read_below(folder_.get(), parts_.at(index), requested_.at(index));
}

std::vector<std::string> LogFiles::names() const {
  std::vector<std::string> names;
  names.reserve(parts_.size());
  for (const auto& p : parts_) names.push_back(fs::file_name_lossy(p.back()));
  return names;
}

}  // namespace kt_app_lib::response::recipe_logs
