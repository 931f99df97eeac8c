#include "kt_app/api/handlers/auth.hpp"

#include <fmt/format.h>

#include "kit/log.hpp"
#include "kit/time.hpp"
#include "kt_app_lib/db/auth.hpp"
#include "kt_app_lib/db/revoked_session.hpp"
#include "kt_app_lib/server/cookie_session.hpp"
#include "kt_app_lib/web/auth.hpp"
#include "kt_app_lib/web/request.hpp"
#include "kt_app_lib/web/request/auth.hpp"
#include "kt_app_lib/web/response.hpp"

namespace app::api::handlers::auth {

namespace {

namespace error = kt_app_lib::error;
namespace web = kt_app_lib::web;
using error::ResponseErrorCode;
using web::auth::LoginResponsePayload;
using Reply = web::response::JSONResponse<LoginResponsePayload>;

constexpr std::string_view kTarget = "app::api::handlers::auth";
constexpr std::string_view kResetKey = "reset_password";

http::Reply refused(std::string_view username, ResponseErrorCode code, std::string message) {
  Reply r;
  r.data = LoginResponsePayload{};
  r.message = fmt::format("failed login for user: {}", username);
  r.error = web::response::JSONResponseError<>{code, std::move(message)};
  r.status = web::response::JSONResponseStatus::Error;
  return web::request::render::json(200, r);
}

std::expected<kt_app_lib::db::ConnectionPool::Lease, error::Error> connection(const http::Context& ctx) {
  auto pool = web::request::db(ctx.app);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto lease = (*pool)->acquire();
  if (!lease) return std::unexpected(error::Error(std::move(lease.error())));
  return std::move(*lease);
}

// What the login answers as "invalid login": no such account, no password, or a stored
// password that cannot be checked. Every other failure is the server's.
bool is_invalid_login(const error::Error& e) {
  if (e.get_if<kit::Case<"PasswordHasher", kt_util::password::HasherError>>()) return true;
  const auto* orm = e.get_if<kit::Case<"Orm", kt_app_lib::db::DbErr>>();
  return orm && orm->value.is<kit::Case<"RecordNotFound", std::string>>();
}

}  // namespace

http::Reply login_user(http::Context& ctx, kt_app_lib::db::Connection& conn, std::string_view username,
                       std::string_view password) {
  auto outcome = kt_app_lib::db::user::auth::authenticate_full(conn, username, password);
  if (outcome) {
    const auto& user = outcome->user;
    ctx.session.renew();  // a login starts a session of its own
    ctx.session.insert(std::string(kt_app_lib::server::cookie::kUserKey), web::auth::User::from(user).to_json());
    Reply r;
    r.data = LoginResponsePayload::success(user, outcome->permissions, outcome->settings);
    r.message = fmt::format("successful login for user: {}, user_id: {}", username, user.id);
    return web::request::render::json(200, r);
  }
  const auto* coded = outcome.error().get_if<kit::Case<"ResponseError", ResponseErrorCode>>();
  const auto code = coded ? coded->value : ResponseErrorCode::Unknown;
  switch (code) {
    case ResponseErrorCode::PasswordExpired: {
      auto token = web::request::auth::Token::make(web::request::auth::kTokenLifetime, std::string(username));
      ctx.session.insert(std::string(kResetKey), token.to_json());
      Reply r;
      r.data = LoginResponsePayload::password_expired(std::string(username), token.token);
      r.message = "password reset required";
      r.error = web::response::JSONResponseError<>{code, std::string(error::message(code))};
      r.status = web::response::JSONResponseStatus::Error;
      return web::request::render::json(200, r);
    }
    case ResponseErrorCode::InvalidPassword:
    case ResponseErrorCode::UserAccountLocked:
      return refused(username, code, std::string(error::message(code)));
    default:
      break;
  }
  if (!is_invalid_login(outcome.error())) {
    // The database failed (full disk, unreadable file): not the client's fault, and
    // never to be mistaken for a wrong password.
    kit::log::error(kTarget, "login of {} failed: {}", kit::debug(std::string(username)), outcome.error().debug());
    return std::unexpected(std::move(outcome.error()));
  }
  kit::log::debug(kTarget, "login refused: {}", outcome.error().debug());
  return refused(username, ResponseErrorCode::Unknown, "invalid login");
}

http::Reply login(http::Context& ctx) {
  if (auto bad = http::require_json(ctx.request)) return std::move(*bad);
  auto payload = web::auth::read_login(ctx.request.body);
  if (!payload) return http::bad_json(payload.error());
  auto conn = connection(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return login_user(ctx, **conn, payload->username, payload->password);
}

http::Reply logout(http::Context& ctx) {
  auto conn = connection(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The cookie stays valid until it expires unless its session is recorded as ended.
  if (const auto& id = ctx.session.id(); !id.empty()) {
    const auto until = ctx.session.issued_at() + kt_app_lib::server::cookie::kSessionLifetimeMs;
    if (auto revoked = kt_app_lib::db::revoked_session::revoke(**conn, id, until, kit::time::now_ms()); !revoked)
      return std::unexpected(error::Error(std::move(revoked.error())));
  }
  if (auto user = ctx.session.user(); !user) {
    kit::log::error(kTarget, "{}", user.error().debug());
  } else if (auto logged = kt_app_lib::db::user::auth::handle_logout(**conn, user->id); !logged) {
    return std::unexpected(std::move(logged.error()));
  }
  ctx.session.clear();
  web::response::JSONResponse<> r;
  r.message = "logged out user";
  return web::request::render::json(200, r);
}

void configure(http::RouteConfig& config) {
  using http::Access;
  using http::Method;
  config.scope("/api/auth")
      .route(Method::Post, "/login", Access::Open, login)
      .route(Method::Post, "/logout", Access::Open, logout);
}

}  // namespace app::api::handlers::auth
