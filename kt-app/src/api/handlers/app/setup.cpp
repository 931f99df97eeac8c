// A user's whole live state in one reply, and clearing a user's setup.
#include "kit/serde.hpp"
#include "kt_app/api/handlers/app.hpp"
#include "kt_app_lib/web/codec.hpp"
#include "kt_app_lib/web/setup.hpp"
#include "reply.hpp"

namespace app::api::handlers::app::setup {

namespace web = kt_app_lib::web;

http::Reply get_user_setup(http::Context& ctx) {
  auto user = reply::path_user(ctx);
  if (!user) return std::unexpected(std::move(user.error()));
  auto payload = web::setup::GetUserSetupResponsePayload::from_user_state(ctx.state->setup(*user), ctx.state->session(*user));
  if (!payload) return std::unexpected(kt_app_lib::error::Error(kit::Case<"Json", kit::Error>{std::move(payload.error())}));
  // The payload and the recipe keep their declared key order, the lists their own JSON
  // forms, made generic (one entry per key, finite numbers) before they are written.
  for (auto* list : {&payload->devices, &payload->containers, &payload->connections, &payload->pid})
    if (*list) (*list)->normalize();
  kit::Object body{{"data", web::write(*payload)},
                   {"message", kit::Value("fetched setup for user: " + user->to_string())},
                   {"status", kit::Value("success")}};
  return web::HttpResponse{200, "application/json", kit::Value(std::move(body)).dump_ordered(), {}};
}

http::Reply clear_setup(http::Context& ctx) {
  auto user = reply::path_user(ctx);
  if (!user) return std::unexpected(std::move(user.error()));
  ctx.state->clear_setup(*user);
  web::response::JSONResponse<> r;
  r.message = "cleared setup for user: " + user->to_string();
  return web::request::render::json(200, r);
}

}  // namespace app::api::handlers::app::setup
