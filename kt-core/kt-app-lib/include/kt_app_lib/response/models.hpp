// The services of a user's model routes (/api/users/{user_id}/{models}...) and of the
// public models (/api/{models}...): lists and reads, account info, settings and
// permissions, saving, uploading, batch deletion, download links and downloads.
//
// Each takes the route's Context and answers the reply, or an application error that
// the server renders (error.hpp). The access rule (server/access.hpp) is the route
// handler's: these bodies assume it has passed, except where a body-dependent rule is
// named below. Blocking (database, files): request workers only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kt_app_lib/db/page.hpp"
#include "kt_app_lib/server/routes.hpp"
#include "kt_app_lib/web/users/models.hpp"

namespace kt_app_lib::response::models {

namespace http = server::http;

// GET /api/users/{user_id}/{models}
http::Reply get_users_models(http::Context& ctx);
// GET /api/users/{user_id}/{models}/{model_id}
http::Reply get_users_model(http::Context& ctx);
// POST /api/users/{user_id}/{models}: info, settings, permissions. Permissions, and an
// info change that gives locked, role, failed_login_count or password_update_granted,
// need the administrator role.
http::Reply update_users_models(http::Context& ctx);
// POST /api/users/{user_id}/{models}/save[/{model_id}]
http::Reply save_users_model(http::Context& ctx);
// POST /api/users/{user_id}/{models}/upload (multipart)
http::Reply upload_users_models(http::Context& ctx);
// POST /api/users/{user_id}/{models}/batch, given its body as read_batch() read it: the
// route reads it once, as the method it names decides the permission it needs.
http::Reply batch_modify_users_models(
    http::Context& ctx, std::expected<web::users::models::BatchModifyUsersModelsRequestPayload, kit::Error> body);
// GET /api/users/{user_id}/{models}/download?uuid=...
http::Reply download_users_models(http::Context& ctx);

// GET /api/users: every account, paged (sorted by "role" or the name); administrators.
http::Reply get_users(http::Context& ctx);

// GET /api/{models}
http::Reply get_public_models(http::Context& ctx);
// GET /api/{models}/{model_id}
http::Reply get_model(http::Context& ctx);

// The names of the batch and download routes: the batch route builds its download links
// under the second, and the system log routes forward to both.
inline constexpr std::string_view kBatchRoute = "batch_modify_users_models";
inline constexpr std::string_view kDownloadRoute = "download_users_models";

// ---- paged lists ----------------------------------------------------------------------

// The paging query of a list route (page, per_page, sort_key, sort_order, aged); a
// refusal is answered with http::bad_query.
std::expected<db::Query, web::pagination::QueryError> list_query(const http::Context& ctx);
// HTTP 200 {"data": {<key>: rows, then the pagination block}, "message", "status"}: the
// query's sort key echoed as received, `total` as both totals.
http::Reply page_reply(std::string_view key, kit::Array rows, const db::Params& p, const db::Query& q,
                       std::int32_t total, std::string message);
template <class Page>
http::Reply page_reply(std::string_view key, const Page& page, const db::Params& p, const db::Query& q,
                       std::string message) {
  kit::Array rows;
  rows.reserve(page.rows.size());
  for (const auto& r : page.rows) rows.push_back(kit::to_value(r));
  return page_reply(key, std::move(rows), p, q, page.total, std::move(message));
}

// `attachment; filename="<name>"` with `"` and `\` escaped and control characters left
// out, so that no file name can end the header value or the quoted string early.
std::string content_disposition(std::string_view filename);

}  // namespace kt_app_lib::response::models
