#include "kt_ws/access.hpp"

#include "kit/log.hpp"
#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/server/cookie_session.hpp"
#include "kt_app_lib/server/origin.hpp"
#include "kt_app_lib/server/session_check.hpp"
#include "log_targets.hpp"

namespace kt_ws::access {

std::optional<SessionUser> FakeSessionResolver::resolve(std::string_view cookie_header) const {
  const auto token = find_cookie(cookie_header, "sessionid");
  if (!token) return std::nullopt;
  if (auto it = sessions_.find(*token); it != sessions_.end()) return it->second;
  return std::nullopt;
}

CookieSessions::CookieSessions(const std::array<std::uint8_t, 64>& key, std::filesystem::path database)
    : key_(key), db_(std::make_shared<kt_app_lib::db::ConnectionPool>(std::move(database), 1)) {}

std::optional<SessionUser> CookieSessions::resolve(std::string_view cookie_header) const {
  namespace cookie = kt_app_lib::server::cookie;
  namespace check = kt_app_lib::server::session_check;
  const auto value = cookie::find_cookie(cookie_header);
  if (!value) return std::nullopt;
  auto session = cookie::open_sealed(*value, key_);
  if (!session) return std::nullopt;
  auto user = cookie::user_of(session->state);
  if (!user || user->id < 0) return std::nullopt;

  auto conn = db_->acquire();
  if (!conn) {
    kit::log::error(kLog, "Session not checked: {}", kit::debug(conn.error()));
    return std::nullopt;
  }
  auto verdict = check::check(**conn, *session);
  if (!verdict) {
    kit::log::error(kLog, "Session not checked: {}", verdict.error().debug());
    return std::nullopt;
  }
  if (*verdict != check::Verdict::Stands) {
    kit::log::info(kLog, "WebSocket session refused: {}", check::to_string(*verdict));
    return std::nullopt;
  }
  return SessionUser{static_cast<std::uint32_t>(user->id), user->is_admin};
}

std::optional<std::string_view> find_cookie(std::string_view cookie_header, std::string_view name) {
  return kt_app_lib::server::cookie::find_cookie(cookie_header, name);
}

bool origin_allowed(std::optional<std::string_view> origin, std::string_view host_header) {
  return !origin || kt_app_lib::server::origin::same_host(*origin, host_header);
}

}  // namespace kt_ws::access
