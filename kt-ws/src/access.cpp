#include "kt_ws/access.hpp"

#include "kt_app_lib/server/cookie_session.hpp"
#include "kt_app_lib/server/origin.hpp"

namespace kt_ws::access {

std::optional<SessionUser> FakeSessionResolver::resolve(std::string_view cookie_header) const {
  const auto token = find_cookie(cookie_header, "sessionid");
  if (!token) return std::nullopt;
  if (auto it = sessions_.find(*token); it != sessions_.end()) return it->second;
  return std::nullopt;
}

std::optional<SessionUser> CookieSessions::resolve(std::string_view cookie_header) const {
  auto user = kt_app_lib::server::cookie::session_user(cookie_header, key_);
  if (!user || user->id < 0) return std::nullopt;
  return SessionUser{static_cast<std::uint32_t>(user->id), user->is_admin};
}

std::optional<std::string_view> find_cookie(std::string_view cookie_header, std::string_view name) {
  return kt_app_lib::server::cookie::find_cookie(cookie_header, name);
}

bool origin_allowed(std::optional<std::string_view> origin, std::string_view host_header) {
  return !origin || kt_app_lib::server::origin::same_host(*origin, host_header);
}

}  // namespace kt_ws::access
