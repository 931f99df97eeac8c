// The stored parameters of a user's setup, and its recorded values held in memory.
#include "kt_app/api/handlers/app.hpp"
#include "kt_app_lib/db/recordable.hpp"
#include "kt_app_lib/web/params.hpp"
#include "reply.hpp"

namespace app::api::handlers::app::params {

namespace web = kt_app_lib::web;

http::Reply get_stored_params(http::Context& ctx) {
  auto user = reply::path_user(ctx);
  if (!user) return std::unexpected(std::move(user.error()));
  // Two separate reads fill the record in the order of its fields: device parameters first, then
  // user parameters.
  web::params::GetUserParamsFromStateResponsePayload data{ctx.state->get_stored_device_params(*user).to_value(),
                                                          ctx.state->get_stored_user_params(*user).to_value()};
  return reply::success(web::write(data), "fetched stored params for user: " + user->to_string());
}

// Reads like the GET route, but what to fetch comes in a JSON body; the user still comes from the
// path.
http::Reply get_stored_params_from_request(http::Context& ctx) {
  auto user = reply::path_user(ctx);
  if (!user) return std::unexpected(std::move(user.error()));
  if (auto bad = http::require_json(ctx.request)) return std::move(*bad);
  auto payload = web::read_json<web::params::GetUserParamsFromDbRequestPayload>(ctx.request.body);
  if (!payload) return http::bad_json(payload.error());
  // The payload type speaks of a database, but the rows are taken from the application state
  // passed in here.
  auto rows = kt_app_lib::db::recordable::get_in_memory_recordables_from_request(ctx.state, *user, *payload);
  // The caller gets one fixed text for every failure of the read; the cause is not passed on.
  if (!rows) return std::unexpected(kt_app_lib::error::Error::generic("error fetching stored params for user"));
  return reply::success(std::move(*rows), "fetched stored params for user: " + user->to_string());
}

}  // namespace app::api::handlers::app::params
