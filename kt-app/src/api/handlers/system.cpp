#include "kt_app/api/handlers/system.hpp"

#include "kit/serde.hpp"
#include "kt_app/api/handlers/libraries.hpp"
#include "kt_app_lib/db/app_settings.hpp"
#include "kt_app_lib/db/user.hpp"
#include "kt_app_lib/web/auth.hpp"
#include "kt_app_lib/web/data_row.hpp"
#include "kt_app_lib/web/response.hpp"
#include "kt_app_lib/web/system.hpp"

namespace app::api::handlers::system {

namespace {
namespace web = kt_app_lib::web;
}  // namespace

http::Reply update_application_settings(http::Context& ctx) {
  if (auto bad = http::require_json(ctx.request)) return std::move(*bad);
  auto form = web::system::read_set_app_settings(ctx.request.body);
  if (!form) return http::bad_json(form.error());
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto row = kt_app_lib::db::app_settings::update_app_settings(**conn, *form);
  if (!row) return std::unexpected(kt_app_lib::error::Error(std::move(row.error())));
  web::response::JSONResponse<kit::Value> r;
  r.data = web::data_row::AppSettingsData::from(*row).to_value();
  r.message = "successfully updated application settings";
  return web::request::render::json(200, r);
}

http::Reply reset_admin_password(http::Context& ctx) {
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto reset = kt_app_lib::db::user::reset_admin_password(**conn, ctx.app); !reset)
    return std::unexpected(std::move(reset.error()));
  web::response::JSONResponse<web::auth::ResetPasswordResponsePayload> r;
  r.data = web::auth::ResetPasswordResponsePayload{std::nullopt, std::nullopt, 1};
  r.message = "successfully reset admin password to default value";
  return web::request::render::json(200, r);
}

void configure(http::RouteConfig& config) {
  using http::Access;
  using http::Method;
  auto& scope = config.scope("/api/system");
  libraries::add_routes(scope);
  scope.route(Method::Post, "/application/settings", Access::Administrator, update_application_settings)
      .route(Method::Post, "/admin/password/reset", Access::Administrator, reset_admin_password);
}

}  // namespace app::api::handlers::system
