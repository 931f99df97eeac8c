#include "kt_app/api/handlers/auth.hpp"

#include <fmt/format.h>

#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kit/time.hpp"
#include "kt_util/password.hpp"
#include "kt_app_lib/db/app_settings.hpp"
#include "kt_app_lib/db/auth.hpp"
#include "kt_app_lib/db/revoked_session.hpp"
#include "kt_app_lib/db/user.hpp"
#include "kt_app_lib/server/cookie_session.hpp"
#include "kt_app_lib/server/session_check.hpp"
#include "kt_app_lib/web/auth.hpp"
#include "kt_app_lib/web/request.hpp"
#include "kt_app_lib/web/request/auth.hpp"
#include "kt_app_lib/web/request/password.hpp"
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
constexpr std::string_view kRegistrationKey = "registration";
// The random id of a browser that asked for a password reset without a login.
constexpr std::string_view kResetBrowserKey = "reset_browser";
constexpr std::size_t kBrowserIdLength = 30;

using web::request::auth::Token;
using web::request::auth::kTokenLifetime;

http::Reply refused(std::string_view username, ResponseErrorCode code, std::string message) {
  Reply r;
  r.data = LoginResponsePayload{};
  r.message = fmt::format("failed login for user: {}", username);
  r.error = web::response::JSONResponseError<>{code, std::move(message)};
  r.status = web::response::JSONResponseStatus::Error;
  return web::request::render::json(200, r);
}

// What the login answers as "invalid login": no such account, no password, or a stored
// password that cannot be checked. Every other failure is the server's.
bool is_invalid_login(const error::Error& e) {
  if (e.get_if<kit::Case<"PasswordHasher", kt_util::password::HasherError>>()) return true;
  const auto* orm = e.get_if<kit::Case<"Orm", kt_app_lib::db::DbErr>>();
  return orm && orm->value.is<kit::Case<"RecordNotFound", std::string>>();
}

// {"error": {"code", "message"}, "status": "error"}, HTTP 200.
http::Reply coded(ResponseErrorCode code, std::string message) {
  web::response::JSONResponse<> r;
  r.error = web::response::JSONResponseError<>{code, std::move(message)};
  r.status = web::response::JSONResponseStatus::Error;
  return web::request::render::json(200, r);
}
http::Reply coded(ResponseErrorCode code) { return coded(code, std::string(error::message(code))); }

template <class T>
http::Reply success(T data, std::string message) {
  web::response::JSONResponse<T> r;
  r.data = std::move(data);
  r.message = std::move(message);
  return web::request::render::json(200, r);
}

http::Reply db_failure(kt_app_lib::db::DbErr e) { return std::unexpected(error::Error(std::move(e))); }

// The ticket stored under `key`, or none when there is none or it does not read.
std::optional<Token> stored_token(const http::Context& ctx, std::string_view key) {
  auto text = ctx.session.get(key);
  if (!text) return std::nullopt;
  auto token = Token::from_json(*text);
  if (!token) return std::nullopt;
  return std::move(*token);
}

// The reset-request id this browser keeps, when it has one.
std::optional<std::string> reset_browser(const http::Context& ctx) {
  auto text = ctx.session.get(kResetBrowserKey);
  if (!text) return std::nullopt;
  auto value = kit::parse_json(*text);
  if (!value || !value->is_string() || value->as_string().size() != kBrowserIdLength) return std::nullopt;
  return value->as_string();
}

// Marks a ticket as used, so a copy of the cookie that still holds it opens nothing more.
// False when it was used already.
std::expected<bool, kt_app_lib::db::DbErr> spend(kt_app_lib::db::Connection& conn, const Token& token) {
  return kt_app_lib::db::revoked_session::spend(conn, "ticket:" + token.token, token.expires_at.to_ms(),
                                                kit::time::now_ms());
}

}  // namespace

http::Reply login_user(http::Context& ctx, kt_app_lib::db::Connection& conn, std::string_view username,
                       std::string_view password) {
  auto outcome = kt_app_lib::db::user::auth::authenticate_full(conn, username, password);
  if (outcome) {
    const auto& user = outcome->user;
    // A login starts a session of its own, which lasts only as long as the password it
    // checked, even when the password changes before this reply is sent.
    kt_app_lib::server::session_check::log_in(ctx.session, user);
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
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return login_user(ctx, **conn, payload->username, payload->password);
}

http::Reply logout(http::Context& ctx) {
  auto conn = web::request::connection(ctx.app);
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

http::Reply access_registration(http::Context& ctx) {
  if (auto bad = http::require_json(ctx.request)) return std::move(*bad);
  auto payload = web::auth::read_registration_access(ctx.request.body);
  if (!payload) return http::bad_json(payload.error());
  const auto refused = [] {
    return coded(ResponseErrorCode::InvalidRegistrationToken, "invalid registration access code");
  };
  // A client that keeps guessing gets the refusal without a check for the rest of the
  // window.
  auto& checks = *ctx.app.access_code_checks;
  if (!checks.admit(ctx.request.peer)) return refused();
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // No row, no code and a failed read all refuse; the code must match byte for byte.
  auto settings = kt_app_lib::db::app_settings::get_app_settings_from_db(**conn);
  const bool accepted = settings && *settings && (*settings)->registration_code &&
                        web::request::auth::constant_time_equal(*(*settings)->registration_code, payload->code);
  if (!accepted) return refused();
  checks.succeeded(ctx.request.peer);
  auto token = Token::make(kTokenLifetime, std::nullopt);
  ctx.session.insert(std::string(kRegistrationKey), token.to_json());
  return success(web::auth::RegistrationAccessResponsePayload{token.token, kTokenLifetime.count()},
                 "registration authorization granted");
}

http::Reply register_user(http::Context& ctx) {
  if (auto bad = http::require_json(ctx.request)) return std::move(*bad);
  auto payload = web::auth::read_reset_password(ctx.request.body);
  if (!payload) return http::bad_json(payload.error());
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  const auto token = stored_token(ctx, kRegistrationKey);
  if (!token || token->expired() || !token->matches(payload->token))
    return coded(ResponseErrorCode::InvalidPassword);
  // Names that look like another (white space around it, invisible characters), break a
  // log line, pose as a reserved account or would not fit in the session cookie.
  if (!web::auth::is_acceptable_username(payload->username))
    return coded(ResponseErrorCode::InvalidRequestContent, "invalid username");
  if (auto broken = web::request::password::is_acceptable_password(payload->password, payload->password2))
    return coded(ResponseErrorCode::InvalidRequestContent, broken->to_error_string());
  auto existing = kt_app_lib::db::user::get_user_by_name_from_db(**conn, payload->username);
  if (!existing) return db_failure(std::move(existing.error()));
  if (*existing) return coded(ResponseErrorCode::UsernameAlreadyExists);
  // Spent before the account is made: of two requests with one ticket, one gets through.
  auto fresh = spend(**conn, *token);
  if (!fresh) return db_failure(std::move(fresh.error()));
  if (!*fresh) return coded(ResponseErrorCode::InvalidPassword);
  auto created = kt_app_lib::db::user::create_new_user(**conn, payload->username, payload->password);
  if (!created) return db_failure(std::move(created.error()));
  if (auto cycled = kt_app_lib::db::app_settings::maybe_cycle_registration_code(**conn); !cycled)
    return db_failure(std::move(cycled.error()));
  ctx.session.remove(kRegistrationKey);
  return login_user(ctx, **conn, payload->username, payload->password);
}

http::Reply reset_user_password_request(http::Context& ctx) {
  auto query = web::auth::read_reset_password_request(ctx.request.query);
  if (!query) return http::bad_query(query.error());
  using web::auth::ResetPasswordResponsePayload;
  // A logged-in account may always reset its own password; the name asked for is ignored.
  if (auto user = ctx.session.user()) {
    auto token = Token::make(kTokenLifetime, user->username);
    ctx.session.insert(std::string(kResetKey), token.to_json());
    return success(ResetPasswordResponsePayload{token.token, user->username, 0}, "reset password request granted");
  }
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto account = kt_app_lib::db::user::get_user_by_name_from_db(**conn, query->username);
  if (!account || !*account) return coded(ResponseErrorCode::InvalidRequestContent, "invalid username");
  const auto& found = **account;
  const auto notified = [] {
    return success(ResetPasswordResponsePayload{std::nullopt, std::nullopt, 2},
                   "an administrator has been notified of your password reset request");
  };
  // A grant is for the browser that asked, which keeps the request's random id in its
  // session, and only when no other browser asked while it waited (db/user.hpp): anyone
  // else who names the account is only told that it is pending.
  const auto browser = reset_browser(ctx);
  const std::string id = browser ? *browser : kt_util::password::random_string(kBrowserIdLength);
  auto asked = kt_app_lib::db::user::ask_password_reset(**conn, ctx.app, found.id, id);
  if (!asked) return std::unexpected(std::move(asked.error()));
  using kt_app_lib::db::user::ResetAsk;
  if (*asked == ResetAsk::Granted) {
    auto token = Token::make(kTokenLifetime, found.username.value_or(query->username));
    ctx.session.insert(std::string(kResetKey), token.to_json());
    return success(ResetPasswordResponsePayload{token.token, query->username, 1},
                   "an administrator has granted your password reset request");
  }
  if (*asked == ResetAsk::Requested && !browser)
    ctx.session.insert(std::string(kResetBrowserKey), kit::to_json(kit::Value(id)));
  return notified();
}

http::Reply reset_user_password(http::Context& ctx) {
  if (auto bad = http::require_json(ctx.request)) return std::move(*bad);
  auto payload = web::auth::read_reset_password(ctx.request.body);
  if (!payload) return http::bad_json(payload.error());
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto text = ctx.session.get(kResetKey);
  if (!text) return coded(ResponseErrorCode::UserSessionNotFound);
  auto token = Token::from_json(*text);
  if (!token) return std::unexpected(error::Error::generic("reset_password: " + token.error().message));
  if (token->expired()) return coded(ResponseErrorCode::PasswordResetTokenExpired);
  if (!token->username || !token->matches(payload->token) || *token->username != payload->username)
    return coded(ResponseErrorCode::InvalidAccountToken);
  if (auto broken = web::request::password::is_acceptable_password(payload->password, payload->password2))
    return coded(ResponseErrorCode::InvalidRequestContent, broken->to_error_string());
  auto account = kt_app_lib::db::user::get_user_by_name_from_db(**conn, payload->username);
  if (!account) return db_failure(std::move(account.error()));
  if (!*account) return coded(ResponseErrorCode::InvalidRequestContent);
  if (const auto& hash = (*account)->password_hash) {
    auto same = kt_util::password::check_password(payload->password, *hash);
    if (!same) return std::unexpected(error::Error(std::move(same.error())));
    if (*same)
      return coded(ResponseErrorCode::InvalidRequestContent,
                   web::request::password::PasswordError::same_as_previous().to_error_string());
  }
  auto fresh = spend(**conn, *token);
  if (!fresh) return db_failure(std::move(fresh.error()));
  if (!*fresh) return coded(ResponseErrorCode::InvalidAccountToken);
  auto updated = kt_app_lib::db::user::update_user_password(**conn, ctx.app, payload->username, payload->password);
  if (!updated) return std::unexpected(std::move(updated.error()));
  // Every other session of the account ends with the old password; this one stays.
  kt_app_lib::server::session_check::keep_after_password_change(ctx.session, *updated);
  ctx.session.remove(kResetKey);
  return success(web::auth::ResetPasswordResponsePayload{std::nullopt, std::nullopt, 1}, "successfully reset password");
}

void configure(http::RouteConfig& config) {
  using http::Access;
  using http::Method;
  config.scope("/api/auth")
      .password_route(Method::Post, "/login", Access::Open, login)
      .route(Method::Post, "/logout", Access::Open, logout)
      .password_route(Method::Post, "/password/reset", Access::Open, reset_user_password)
      .route(Method::Get, "/password/reset", Access::Open, reset_user_password_request)
      .password_route(Method::Post, "/register", Access::Open, register_user)
      .route(Method::Post, "/registration/code", Access::Open, access_registration);
}

}  // namespace app::api::handlers::auth
