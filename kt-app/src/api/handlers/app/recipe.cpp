// Running a user's recipe from the browser without the WebSocket: queueing it, the status
// placeholder, the new output of the run, and a CSV file as the answer to a table input.
// The routes keep nothing: the run is the user's recipe record in the application state,
// its output lives in the run's files.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "common/system/settings/recipe.hpp"
#include "kit/serde.hpp"
#include "kt_app/api/handlers/app.hpp"
#include "kt_app_lib/handlers/response.hpp"
#include "kt_app_lib/web/codec.hpp"
#include "kt_app_lib/web/multipart.hpp"
#include "kt_app_lib/web/parse_gate.hpp"
#include "kt_app_lib/web/recipe.hpp"
#include "reply.hpp"

namespace app::api::handlers::app::recipe {

namespace {

namespace web = kt_app_lib::web;
namespace files = common::system::settings::recipe;
using kt_app_lib::error::Error;
using kt_app_lib::error::ResponseErrorCode;
using web::response::JSONResponse;

// The envelope with `data` written as its record declares it.
template <class T>
http::Reply answer(T data, std::string message) {
  JSONResponse<kit::Value> r;
  r.data = web::write(data);
  r.message = std::move(message);
  return web::request::render::json(200, r);
}

// The other types browsers give a file named *.csv (text/csv is taken whatever the
// name): Windows names it after the spreadsheet program that opens it, others send one
// of the text types.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCsvFileTypes{{
    {"application", "vnd.ms-excel"},
    {"application", "csv"},
    {"text", "x-csv"},
    {"text", "plain"},
}};

bool has_csv_extension(std::string_view name) {
  constexpr std::string_view kExtension = ".csv";
  if (name.size() < kExtension.size()) return false;
  return std::ranges::equal(name.substr(name.size() - kExtension.size()), kExtension, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// A part the input route reads: a file part of the type text/csv (parameters allowed),
// or a file named *.csv of any type browsers send for one.
bool is_csv_file(const web::multipart::Part& part) {
  if (!part.filename || !part.content_type) return false;
  const auto type = web::multipart::media_type(*part.content_type);
  if (!type) return false;
  if (type->type == "text" && type->subtype == "csv") return true;
  return has_csv_extension(*part.filename) && std::ranges::any_of(kCsvFileTypes, [&](const auto& t) {
           return type->type == t.first && type->subtype == t.second;
         });
}

}  // namespace

http::Reply get_recipe_status(http::Context& ctx) {
  auto query = web::recipe::read_get_recipe_status(ctx.request.query);
  if (!query) return http::bad_query(query.error());
  if (!query->user_id) return std::unexpected(Error::generic("Missing user_id"));
  return answer(web::recipe::GetRecipeStatusResponsePayload{}, "fetched recipe status for user: " + *query->user_id);
}

http::Reply queue_recipe(http::Context& ctx) {
  if (auto bad = http::require_json(ctx.request)) return std::move(*bad);
  auto payload = web::read_json<web::recipe::QueueRecipeRequestPayload>(ctx.request.body);
  if (!payload) return http::bad_json(payload.error());
  auto user = reply::path_user(ctx);
  if (!user) return std::unexpected(std::move(user.error()));

  // Read once, before anything changes. Two requests may both pass this check; the
  // second start then kills whatever run the first one recorded.
  const bool active = ctx.state->setup(*user).recipe().to_recipe_status_data().second;
  auto account = ctx.session.user();
  if (!account) return std::unexpected(std::move(account.error()));
  if (active && !payload->forced()) {
    JSONResponse<kit::Value> r;
    r.data = web::write(web::recipe::QueueRecipeResponsePayload{1});
    r.message = "a recipe is active for user: " + user->to_string();
    r.error = web::response::JSONResponseError<>{ResponseErrorCode::RecipeIsActive,
                                                 std::string(kt_app_lib::error::message(ResponseErrorCode::RecipeIsActive))};
    r.status = web::response::JSONResponseStatus::Error;
    return web::request::render::json(200, r);
  }

  std::optional<common::user::UserId> by;
  if (account->id >= 0) by = common::user::UserId::user(static_cast<std::uint32_t>(account->id));
  auto queued = ctx.state->queue_recipe(by, *user, std::move(payload->code));
  if (!queued) return std::unexpected(std::move(queued.error()));
  // The run has started: a refused audit job fails the request, but the run goes on.
  if (auto logged = queued->queue_log_events(web::request::queue_handle(ctx.app)); !logged)
    return std::unexpected(std::move(logged.error()));
  return answer(web::recipe::QueueRecipeResponsePayload{0}, "queued recipe for user: " + user->to_string());
}

http::Reply get_recipe_data(http::Context& ctx) {
  if (auto bad = http::require_json(ctx.request)) return std::move(*bad);
  auto positions = web::read_json<files::RecipeFileData>(ctx.request.body);
  if (!positions) return http::bad_json(positions.error());
  auto user = reply::path_user(ctx);
  if (!user) return std::unexpected(std::move(user.error()));
  // At most files::kOffsetReadLimit bytes of each file: a huge output comes over several
  // polls, each starting where the last one's text ended.
  auto updated = files::update_user_recipe_file_data(ctx.state->settings(), user->to_string(), *positions);
  if (!updated) return std::unexpected(Error(std::move(updated.error())));
  JSONResponse<files::UpdatedRecipeFileData> r;
  r.data = std::move(*updated);
  r.message = "updated recipe data for user: " + user->to_string();
  return web::request::render::json(200, r);
}

http::Reply recipe_input(http::Context& ctx) {
  auto user = reply::path_user(ctx);
  if (!user) return std::unexpected(std::move(user.error()));
  const auto slot = ctx.app.parses->enter(http::body_size(ctx));
  if (!slot) return kt_app_lib::web::parse_gate::busy_reply();
  auto form = http::read_form(ctx);
  if (!form) return std::unexpected(Error(std::move(form.error())));
  // Part by part: a form that breaks off later fails the request, and the parts before
  // it keep their effect.
  std::size_t used = 0;
  for (;;) {
    auto part = form->next();
    if (!part) return std::unexpected(Error(std::move(part.error())));
    if (!*part) break;
    if (!is_csv_file(**part)) continue;
    // Parsed as one document: held whole, within the reader's file part limit.
    auto data = form->read_all();
    if (!data) return std::unexpected(Error(std::move(data.error())));
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(data->data()), data->size());
    if (auto set = ctx.state->set_recipe_csv_input(*user, bytes); !set) return std::unexpected(std::move(set.error()));
    ++used;
  }
  // A form without a usable file would otherwise be answered as stored, and the recipe
  // would wait for an input that never comes.
  if (used == 0)
    return std::unexpected(Error::generic(
        "no CSV part was found: send the file as a form part with a file name ending in .csv and the type text/csv"));
  JSONResponse<> r;
  r.message = "uploaded user recipe input for: " + user->to_string();
  return web::request::render::json(200, r);
}

}  // namespace app::api::handlers::app::recipe
