/*
 * Answers requests for the system's own log events, either as a page or as the list of events old
 * enough to purge. Reads are served here from the database. The batch and download requests do no
 * work here: they are redirected to the per-user model routes, with the lab user's id and the log
 * events' path word filled in. An aged listing also stores a download key in the shared state and
 * returns a link carrying its uuid, which the client follows through that same redirect.
 */
#include "kt_app/api/handlers/system_logs.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kt_app_lib/db/system.hpp"
#include "kt_app_lib/response/models.hpp"
#include "kt_app_lib/web/codec.hpp"
#include "kt_app_lib/web/response.hpp"
#include "kt_app_lib/web/system.hpp"
#include "kt_app_lib/web/users/models.hpp"

namespace app::api::handlers::system_logs {

namespace {

namespace web = kt_app_lib::web;
namespace wm = web::users::models;
namespace logs = kt_app_lib::db::system;
namespace service = kt_app_lib::response::models;

// The names of this scope's own two routes. They differ from service::kBatchRoute and
// service::kDownloadRoute, which name the user routes that forward() targets, so the namespace
// prefix in the calls below matters.
constexpr std::string_view kBatchRoute = "batch_modify_system_logs";
constexpr std::string_view kDownloadRoute = "download_system_logs";

std::unexpected<kt_app_lib::error::Error> generic(std::string text) {
  return std::unexpected(kt_app_lib::error::Error::generic(std::move(text)));
}

// The events older than the purge age, and a download key for exactly them. The key is
// stored only once its link could be built, so a failed request leaves nothing behind.
http::Reply aged_list(const http::Context& ctx, kt_app_lib::db::Connection& conn) {
  auto aged = logs::get_aged_system_logs(conn);
  if (!aged) return generic("error fetching aged system log events: " + kit::debug(aged.error()));
  std::vector<std::int32_t> ids;
  ids.reserve(aged->rows.size());
  // Row order is kept, and the same ids go into both the stored key and the reply, so the link
  // covers what the client was shown.
  for (const auto& row : aged->rows) ids.push_back(row.id);
  auto link = ctx.url_for(kDownloadRoute, {});
  if (!link) return generic("no route named " + std::string(kDownloadRoute));
  const auto& asker = ctx.session.user();
  if (!asker) return std::unexpected(asker.error());
  // The ids are passed without a move because the payload below still needs them.
  auto key = wm::DownloadUsersModelsRequestQuery::make(ids, std::nullopt);
  if (!key) return generic("error fetching aged system log events: " + key.error());
  *link += "?uuid=" + key->uuid->to_string();
  // Saved under the asking user's id, although the redirect later names the lab user in its path.
  ctx.state->save_download_data(wm::UserModel::LogEvents, *key, asker->id);
  // The age is reported as stored; the reply's field is unsigned, so a negative one
  // (which ages nothing) shows as 0.
  const auto older_than = static_cast<std::uint32_t>(std::max(aged->purge_days, std::int32_t{0}));
  web::response::JSONResponse<kit::Value> r;
  r.data = web::write(
      web::system::AgedSystemLogEventResponsePayload::make(std::move(ids), older_than, std::move(*link)));
  r.message = "successfully fetched aged system log events";
  return web::request::render::json(200, r);
}

// 307 to the lab's "logs" resource named `route`, with `suffix` after its path. The
// client repeats its request, method and body unchanged, there.
http::Reply forward(const http::Context& ctx, std::string_view route, std::string_view suffix) {
  // The two values fill the route's placeholders in order: the user id first, then the model word.
  auto url = ctx.url_for(route, {common::user::UserId::lab().to_string(),
                                 std::string(wm::path_word(wm::UserModel::LogEvents))});
  if (!url) return generic("no route named " + std::string(route));
  *url += suffix;
  return web::HttpResponse{307, "", "", {{"Location", std::move(*url)}}};
}

}  // namespace

http::Reply get_system_logs(http::Context& ctx) {
  auto query = service::list_query(ctx);
  if (!query) return http::bad_query(query.error());
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Just aged=1 selects the purge list; a missing query, or another value such as aged=0, falls
  // through to the ordinary page.
  if (*query && (*query)->aged == 1u) return aged_list(ctx, **conn);
  const auto params = logs::parse_system_log_event_query_params(*query);
  auto page = logs::get_system_logs(**conn, params);
  if (!page) return generic("error fetching system log events: " + kit::debug(page.error()));
  return service::page_reply("events", *page, params, *query, "successfully fetched system log events");
}

http::Reply batch_modify_system_logs(http::Context& ctx) { return forward(ctx, service::kBatchRoute, ""); }

http::Reply download_system_logs(http::Context& ctx) {
  // The query string is not part of the built path, so it is added back: "uuid=abc" becomes
  // "?uuid=abc". Without it the target would not receive the download key.
  return forward(ctx, service::kDownloadRoute, "?" + std::string(ctx.request.query));
}

void add_routes(http::Scope& system) {
  using http::Access;
  using http::Method;
  system.route(Method::Get, "/logs", Access::Session, get_system_logs)
      .route(Method::Post, "/logs/batch", Access::Session, batch_modify_system_logs)
      .name("/logs/batch", std::string(kBatchRoute))
      .route(Method::Get, "/logs/download", Access::Session, download_system_logs)
      .name("/logs/download", std::string(kDownloadRoute));
}

}  // namespace app::api::handlers::system_logs
