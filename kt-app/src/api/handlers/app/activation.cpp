#include "activation.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "common/device/mode.hpp"
#include "kt_app_lib/db/models.hpp"
#include "kt_app_lib/web/codec.hpp"
#include "kt_app_lib/web/response.hpp"
#include "kt_app_lib/web/setup.hpp"
#include "kt_app_lib/web/users/models.hpp"
#include "kt_entity/activatable.hpp"

namespace app::api::handlers::app {

namespace {

namespace web = kt_app_lib::web;
using common::mode::Mode;
using common::user::UserId;
using kt_app_lib::error::Error;
using kt_app_lib::error::ResponseErrorCode;
using web::setup::ActivateModelRequestPayload;

std::unexpected<Error> missing_user() { return std::unexpected(Error::generic("Missing user_id")); }

http::Reply activation_reply(web::setup::ActivateModelResponsePayload data, std::string message,
                  std::optional<ResponseErrorCode> refusal = std::nullopt) {
  web::response::JSONResponse<kit::Value> r;
  r.data = web::write(data);
  r.message = std::move(message);
  if (refusal) {
    r.error = web::response::JSONResponseError<>{*refusal, std::string(kt_app_lib::error::message(*refusal))};
    r.status = web::response::JSONResponseStatus::Error;
  }
  return web::request::render::json(200, r);
}

// The route steps of both activations: the body, the account asking, and a row of
// `get_by_id` that this account may use (its own, or a public one).
template <class GetById>
http::Reply activate(http::Context& ctx, GetById get_by_id) {
  if (auto bad = http::require_json(ctx.request)) return std::move(*bad);
  auto payload = web::read_json<ActivateModelRequestPayload>(ctx.request.body);
  if (!payload) return http::bad_json(payload.error());
  // An account id is a non-negative 32-bit signed number: anything outside names nobody
  // (and must not wrap onto someone when narrowed).
  const auto id = web::users::models::cast_to_i64(payload->user_id);
  if (!id || *id < 0 || *id > std::numeric_limits<std::int32_t>::max()) return missing_user();
  const auto account = static_cast<std::int32_t>(*id);
  // The body's user id stands for a path user id: one's own account, any for an
  // administrator.
  auto me = ctx.session.user();
  if (!me) return std::unexpected(std::move(me.error()));
  if (!me->is_admin && me->id != account) return std::unexpected(Error::response(ResponseErrorCode::Unauthorized));
  if (!payload->model_id) return missing_user();
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // A failed read, a missing row and another account's private row look the same.
  auto row = get_by_id(**conn, *payload->model_id);
  if (!row || !*row) return missing_user();
  if ((*row)->public_ != true && (*row)->user_id != account) return missing_user();
  return setup::activate_model(ctx, *payload, kt_entity::ActivatableModel(std::move(**row)),
                               static_cast<std::uint32_t>(account));
}

}  // namespace

namespace setup {

http::Reply activate_setup(http::Context& ctx) { return activate(ctx, kt_app_lib::db::setup::get_setup_by_id); }

http::Reply activate_model(http::Context& ctx, const ActivateModelRequestPayload& payload,
                           const kt_entity::ActivatableModel& model, std::uint32_t user_id) {
  auto mode = common::mode::from_optional(payload.mode);
  if (!mode) return std::unexpected(Error(common::error::Error(std::move(mode.error()))));
  const bool lab = *mode == Mode::Lab;
  const UserId target = lab ? UserId::lab() : UserId::user(user_id);
  const auto state = ctx.state->user_state(target);
  const auto recipe = state.setup().recipe();
  auto [status, active] = recipe.to_recipe_status_data();

  web::setup::ActivateModelResponsePayload data;
  data.model = model;
  data.recipe = web::setup::RecipeStatusPayload{std::move(status), active};
  data.mode = *mode;
  if (lab) {
    auto devices = state.setup().devices().to_value();
    devices.normalize();
    data.lab = std::move(devices);
    if (!payload.device_links) data.device_links = ctx.state->guess_device_links(model);
  }
  const std::string who = target.to_string();
  if (active && !payload.forced())
    return activation_reply(std::move(data), "a recipe is active for user: " + who, ResponseErrorCode::RecipeIsActive);
  if (lab && !payload.device_links) return activation_reply(std::move(data), "no recipe is active for " + who + "...");

  if (active && model.as_recipe()) {
    // Under the run-control lock, so that the kill cannot interleave with a queue or
    // another kill of this user's recipe.
    std::lock_guard lock(state.run_control());
    (void)recipe.kill_recipe();
  }
  std::optional<std::map<std::uint8_t, std::uint8_t>> mapping;
  if (payload.device_links) mapping = payload.device_links->into_mapping();
  ctx.state->activate_model(target, model, mapping);
  return activation_reply(std::move(data), fmt::format("activated {} {} for user: {}", model.as_recipe() ? "recipe" : "setup",
                                            model.name().value_or(""), who));
}

}  // namespace setup

namespace recipe {

http::Reply activate_recipe(http::Context& ctx) { return activate(ctx, kt_app_lib::db::recipe::get_recipe_by_id); }

}  // namespace recipe

}  // namespace app::api::handlers::app
