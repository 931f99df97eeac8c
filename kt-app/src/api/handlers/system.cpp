/*
 * Serves /api/system: the system overview, application and host control, networks, the clock,
 * settings and the admin password. The handlers check and parse the request, let the shared state
 * or the database do the work, and return the first error they meet instead of going on. Stopping
 * or restarting the application goes out as a bus event, while host commands are called on the
 * state directly. configure ties the handlers to their paths and also takes in the library, log
 * and update routes.
 */
#include "kt_app/api/handlers/system.hpp"

#include "kit/serde.hpp"
#include "kt_app/api/handlers/libraries.hpp"
#include "kt_app/api/handlers/system_logs.hpp"
#include "kt_app/api/handlers/update.hpp"
#include "kt_app_lib/db/app_settings.hpp"
#include "kt_app_lib/db/log_event.hpp"
#include "kt_app_lib/db/user.hpp"
#include "kt_app_lib/server/access.hpp"
#include "kt_app_lib/server/session_check.hpp"
#include "kt_app_lib/web/auth.hpp"
#include "kt_app_lib/web/codec.hpp"
#include "kt_app_lib/web/data_row.hpp"
#include "kt_app_lib/web/response.hpp"
#include "kt_app_lib/web/system.hpp"
#include "kt_events/events.hpp"

namespace app::api::handlers::system {

namespace {
namespace web = kt_app_lib::web;
namespace ev = kt_events::events;
using kt_app_lib::db::log_event::UserLogEvent;
using kt_app_lib::db::log_event::UserLogEventType;

// HTTP 200 {"data"?, "message", "status": "success"}.
http::Reply done(std::string message, std::optional<kit::Value> data = std::nullopt) {
  web::response::JSONResponse<kit::Value> r;
  // With no value given, data stays unset and the reply carries the message and status alone.
  r.data = std::move(data);
  r.message = std::move(message);
  return web::request::render::json(200, r);
}

// Quit and restart reach the main task as a bus event; the send fails only when nothing
// listens.
http::Reply announce(const http::Context& ctx, ev::GlobalEvent event, std::string message) {
  // The send error is wrapped as the BusSend case of the events error, and that in the library's
  // error, which is the type a reply can carry.
  if (auto sent = ctx.state->channels().send(std::move(event)); !sent)
    return std::unexpected(kt_app_lib::error::Error(
        kt_events::error::Error(kit::Case<"BusSend", ev::SendError>{std::move(sent.error())})));
  // Success here means that the event was sent. The stop or restart itself is up to the listener
  // and may still lie ahead when the client reads this.
  return done(std::move(message));
}

// Writes the account's audit row at once (not through the job queue): it must be on
// disk before the host goes down.
std::expected<void, kt_app_lib::error::Error> log_now(const http::Context& ctx, UserLogEventType kind) {
  // The row needs an account id, so a request without a readable session user fails here, before a
  // connection is taken.
  auto user = ctx.session.user();
  if (!user) return std::unexpected(std::move(user.error()));
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // A failed write is returned and not just logged, which lets the caller decide whether to go on
  // without the row.
  if (auto row = UserLogEvent{user->id, kind, std::nullopt}.log(**conn); !row) return std::unexpected(std::move(row.error()));
  return {};
}

}  // namespace

http::Reply get_system(http::Context& ctx) {
  auto user = ctx.session.user();
  if (!user) return std::unexpected(std::move(user.error()));
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The admin flag goes along with the connection because the state assembles the data for this
  // particular user.
  auto data = ctx.state->to_system_json_data(**conn, user->is_admin);
  if (!data) return std::unexpected(std::move(data.error()));
  // A generic value: every object's keys come out sorted, the envelope's included.
  kit::Object body{{"data", std::move(*data)},
                   {"message", kit::Value("successfully fetched system settings")},
                   {"status", kit::Value("success")}};
  // Written by hand with dump() instead of through the typed envelope used by done, since data is
  // already a generic value and the whole body is to be sorted as one.
  return web::HttpResponse{200, "application/json", kit::Value(std::move(body)).dump(), {}};
}

// Ends the application only; shutdown_system below is the one that takes the host down.
http::Reply quit_application(http::Context& ctx) {
  return announce(ctx, ev::Shutdown{}, "successfully stopped application");
}

http::Reply restart_application(http::Context& ctx) {
  return announce(ctx, ev::Restart{}, "successfully restarted application");
}

http::Reply get_available_networks(http::Context& ctx) {
  web::system::GetAvailableWifiNetworksResponsePayload payload{ctx.state->get_available_wifi_networks()};
  return done("successfully fetched available wifi networks", web::write(payload));
}

http::Reply connect_to_wifi_network(http::Context& ctx) {
  if (auto bad = http::require_json(ctx.request)) return std::move(*bad);
  // The reader's error keeps the path of the field it refused, and the branch below depends on
  // that to tell the passkey from the other fields.
  auto body = web::system::read_connect_to_wifi_network(ctx.request.body);
  if (!body) {
    // The reader's text quotes the value it refused, which here would be the passphrase.
    if (body.error().path == "passkey") return http::bad_json(kit::Error("invalid value for `passkey`, expected a string"));
    // Errors in other fields are passed on with the reader's own text.
    return http::bad_json(body.error());
  }
  if (auto joined = ctx.state->connect_to_wifi_network(body->essid, body->passkey); !joined)
    return std::unexpected(std::move(joined.error()));
  // The message names the network only; the passkey is not repeated in the reply.
  return done("successfully connected to " + body->essid);
}

http::Reply update_datetime(http::Context& ctx) {
  // The route is registered with Access::Permission, which names no permission, so the handler
  // states the one it needs. The check comes before the body is looked at: a caller without the
  // permission gets that error even when the JSON is malformed.
  kt_app_lib::server::access::Rule rule;
  rule.permission = kt_app_lib::server::access::Permission::ModifyHubDatetime;
  if (auto in = kt_app_lib::server::access::check(ctx, rule); !in) return std::unexpected(std::move(in.error()));
  if (auto bad = http::require_json(ctx.request)) return std::move(*bad);
  auto dt = kt_app_lib::state::app::datetime::Datetime::from_json(ctx.request.body);
  if (!dt) return http::bad_json(dt.error());
  // The clock is set before the audit row is written, the reverse of shutdown_system. A failed
  // change therefore leaves no row, while an error from log_now reaches the client when the clock
  // has already moved.
  if (auto set = ctx.state->update_system_time(*dt); !set) return std::unexpected(std::move(set.error()));
  if (auto logged = log_now(ctx, UserLogEventType::ChangedSystemDatetime); !logged)
    return std::unexpected(std::move(logged.error()));
  return done("successfully updated system date and time");
}

http::Reply shutdown_system(http::Context& ctx) {
  // The row records the request, so it stays when the command then fails.
  if (auto logged = log_now(ctx, UserLogEventType::ShutdownSystem); !logged)
    return std::unexpected(std::move(logged.error()));
  // Has to come after log_now: once the host is going down there may be no time left to write the
  // row. If the row cannot be written, the function has already returned and the host stays up.
  if (auto off = ctx.state->shutdown_system(); !off) return std::unexpected(std::move(off.error()));
  return done("successfully shut down system");
}

http::Reply restart_system(http::Context& ctx) {
  if (auto rebooted = ctx.state->restart_system(); !rebooted) return std::unexpected(std::move(rebooted.error()));
  return done("successfully restarted system");
}

http::Reply update_application_settings(http::Context& ctx) {
  if (auto bad = http::require_json(ctx.request)) return std::move(*bad);
  auto form = web::system::read_set_app_settings(ctx.request.body);
  if (!form) return http::bad_json(form.error());
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Returns the row as it stands after the update. The reply is built from that row and not from
  // the submitted form, so the client sees what is stored.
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
  // The result is needed further down to renew this session, so the reset has to succeed before
  // the session is touched. On failure the session is left as it was.
  auto reset = kt_app_lib::db::user::reset_admin_password(**conn, ctx.app);
  if (!reset) return std::unexpected(std::move(reset.error()));
  // The account's other sessions end with its old password; the one that reset it stays.
  kt_app_lib::server::session_check::keep_after_password_change(ctx.session, *reset);
  web::response::JSONResponse<web::auth::ResetPasswordResponsePayload> r;
  // The two empty fields are the token and the username, as no further step follows. The 1 is the
  // same value that reset_user_password in the auth handlers sends after a completed reset.
  r.data = web::auth::ResetPasswordResponsePayload{std::nullopt, std::nullopt, 1};
  r.message = "successfully reset admin password to default value";
  return web::request::render::json(200, r);
}

void configure(http::RouteConfig& config) {
  using http::Access;
  using http::Method;
  // Host commands block: every route here runs on a request worker.
  auto& scope = config.scope("/api/system");
  // The scope is held by reference and shared, so these routes get the same prefix: "/libraries"
  // is served as /api/system/libraries.
  libraries::add_routes(scope);
  system_logs::add_routes(scope);
  // Paths are relative to the scope, and the empty path at the end of the chain is /api/system
  // itself. A handler behind Access::Permission has to name its permission in its own code, as
  // update_datetime does.
  scope.route(Method::Post, "/application/quit", Access::Session, quit_application)
      .route(Method::Post, "/application/restart", Access::Session, restart_application)
      .route(Method::Post, "/application/settings", Access::Administrator, update_application_settings)
      .upload_route(Method::Post, "/application/update/source", Access::Permission,
                    kt_app_lib::web::multipart::kFormHeld, update::update_application_from_source)
      .upload_route(Method::Post, "/python/package/upload", Access::Permission, kt_app_lib::web::multipart::kFormHeld,
                    update::upload_python_package)
      .route(Method::Get, "/python/packages", Access::Session, update::get_installed_python_packages)
      .route(Method::Get, "/networks/available", Access::Session, get_available_networks)
      .route(Method::Post, "/networks/connect", Access::Session, connect_to_wifi_network)
      .route(Method::Post, "/datetime/update", Access::Permission, update_datetime)
      .password_route(Method::Post, "/admin/password/reset", Access::Administrator, reset_admin_password)
      .route(Method::Post, "/shutdown", Access::Session, shutdown_system)
      .route(Method::Post, "/restart", Access::Session, restart_system)
      .route(Method::Get, "", Access::Session, get_system);
}

}  // namespace app::api::handlers::system
