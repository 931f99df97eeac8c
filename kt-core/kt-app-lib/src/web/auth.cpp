#include "kt_app_lib/web/auth.hpp"

#include "kit/serde.hpp"
#include "query_impl.hpp"

namespace kt_app_lib::web::auth {

std::expected<LoginRequestPayload, kit::Error> read_login(std::string_view body) {
  return kit::from_json<LoginRequestPayload>(body);
}
std::expected<RegistrationAccessRequestPayload, kit::Error> read_registration_access(std::string_view body) {
  return kit::from_json<RegistrationAccessRequestPayload>(body);
}
std::expected<ResetPasswordPayload, kit::Error> read_reset_password(std::string_view body) {
  return kit::from_json<ResetPasswordPayload>(body);
}

std::expected<ResetPasswordRequest, query::QueryError> read_reset_password_request(std::string_view query) {
  return query::detail::read<ResetPasswordRequest>(query);
}

LoginResponsePayload LoginResponsePayload::success(const kt_entity::user::Model& user,
                                                   kt_entity::user_permissions::Model permissions,
                                                   kt_entity::user_settings::Model settings) {
  LoginResponsePayload p;
  p.login = true;
  p.user_id = std::to_string(user.id);
  p.username = user.username;
  p.is_admin = user.is_admin();
  p.permissions = std::move(permissions);
  p.settings = std::move(settings);
  return p;
}

LoginResponsePayload LoginResponsePayload::password_expired(std::string username, std::string token) {
  LoginResponsePayload p;
  p.username = std::move(username);
  p.token = std::move(token);
  return p;
}

User User::from(const kt_entity::user::Model& m) { return User{m.id, m.username.value_or(""), m.is_admin(), false}; }
std::string User::to_json() const { return kit::to_json(*this); }
std::expected<User, kit::Error> User::from_json(std::string_view text) { return kit::from_json<User>(text); }

std::string to_json(const LoginResponsePayload& p) { return kit::to_json(p); }
std::string to_json(const ResetPasswordResponsePayload& p) { return kit::to_json(p); }
std::string to_json(const RegistrationAccessResponsePayload& p) { return kit::to_json(p); }

}  // namespace kt_app_lib::web::auth
