// The browser's drawing of a user's lab, kept in the user's session.
#include "kit/serde.hpp"
#include "kt_app/api/handlers/app.hpp"
#include "kt_app_lib/web/codec.hpp"
#include "kt_app_lib/web/sandbox.hpp"
#include "reply.hpp"

namespace app::api::handlers::app::sandbox {

namespace web = kt_app_lib::web;

http::Reply update_user_sandbox(http::Context& ctx) {
  auto user = reply::path_user(ctx);
  if (!user) return std::unexpected(std::move(user.error()));
  if (auto bad = http::require_json(ctx.request)) return std::move(*bad);
  auto payload = web::read_json<web::sandbox::UpdateUserSandboxRequestPayload>(ctx.request.body);
  if (!payload) return http::bad_json(payload.error());
  // Only the drawing is taken: the session's timestamp stays, whatever the browser sent.
  if (payload->sandbox_data) ctx.state->session(*user).update_sandbox_data(std::move(*payload->sandbox_data));
  return reply::success(web::write(web::sandbox::UpdateUserSandboxResponsePayload{}),
                        "updated user sandbox data for user: " + user->to_string());
}

}  // namespace app::api::handlers::app::sandbox
