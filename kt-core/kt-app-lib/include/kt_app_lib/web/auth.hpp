// The bodies of the account routes (login, logout, registration, password reset) and the
// record of the logged-in account kept in the cookie session under "uid".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.hpp"
#include "kit/record.hpp"
#include "kit/value.hpp"
#include "kt_app_lib/web/query.hpp"
#include "kt_entity/user.hpp"
#include "kt_entity/user_permissions.hpp"
#include "kt_entity/user_settings.hpp"

namespace kt_app_lib::web::auth {

struct LoginRequestPayload {
  std::string username;
  std::string password;
  static constexpr auto kit_record() {
    return kit::record("LoginRequestPayload", kit::field("username", &LoginRequestPayload::username),
                       kit::field("password", &LoginRequestPayload::password));
  }
};

struct RegistrationAccessRequestPayload {
  std::string code;
  static constexpr auto kit_record() {
    return kit::record("RegistrationAccessRequestPayload", kit::field("code", &RegistrationAccessRequestPayload::code));
  }
};

// Registration and password reset: the new password twice and the session ticket's text.
// Every field is required: a body without the ticket is not one of these.
struct ResetPasswordPayload {
  std::string username;
  std::string password;
  std::string password2;
  std::string token;
  static constexpr auto kit_record() {
    return kit::record("ResetPasswordPayload", kit::field("username", &ResetPasswordPayload::username),
                       kit::field("password", &ResetPasswordPayload::password),
                       kit::field("password2", &ResetPasswordPayload::password2),
                       kit::field("token", &ResetPasswordPayload::token));
  }
};

// The password-reset request's query (?username=...).
struct ResetPasswordRequest {
  std::string username;
  static constexpr auto kit_record() {
    return kit::record("ResetPasswordRequest", kit::field("username", &ResetPasswordRequest::username));
  }
};

// Longest user name a registration takes, in bytes.
inline constexpr std::size_t kMaxUsernameBytes = 64;
// Whether a registration may take `name`: well-formed UTF-8 of 1 to kMaxUsernameBytes
// bytes that neither starts nor ends with white space, holds no control, format, line or
// paragraph separator character (Unicode categories Cc, Cf, Zl, Zp: nothing invisible or
// that breaks a log line), and is not a reserved account's name in any ASCII case.
// Accounts made before are not checked again.
bool is_acceptable_username(std::string_view name);

std::expected<LoginRequestPayload, kit::Error> read_login(std::string_view body);
std::expected<RegistrationAccessRequestPayload, kit::Error> read_registration_access(std::string_view body);
std::expected<ResetPasswordPayload, kit::Error> read_reset_password(std::string_view body);
std::expected<ResetPasswordRequest, query::QueryError> read_reset_password_request(std::string_view query);

struct LoginResponsePayload {
  bool login = false;
  std::optional<std::string> user_id;  // the id as decimal text
  std::optional<std::string> username;
  bool is_admin = false;
  std::optional<std::string> token;
  std::optional<kt_entity::user_permissions::Model> permissions;
  std::optional<kt_entity::user_settings::Model> settings;

  // A successful login of `user` with its rows.
  static LoginResponsePayload success(const kt_entity::user::Model& user,
                                      kt_entity::user_permissions::Model permissions,
                                      kt_entity::user_settings::Model settings);
  // A right but expired password: the name and the reset ticket's text.
  static LoginResponsePayload password_expired(std::string username, std::string token);

  static constexpr auto kit_record() {
    using P = LoginResponsePayload;
    return kit::record("LoginResponsePayload", kit::field("login", &P::login), kit::field("user_id", &P::user_id),
                       kit::field("username", &P::username), kit::field("is_admin", &P::is_admin),
                       kit::field("token", &P::token), kit::field("permissions", &P::permissions),
                       kit::field("settings", &P::settings));
  }
};

struct LogoutResponsePayload {
  bool logout = true;
  static constexpr auto kit_record() {
    return kit::record("LogoutResponsePayload", kit::field("logout", &LogoutResponsePayload::logout));
  }
};

struct RegistrationAccessResponsePayload {
  std::string token;
  std::uint64_t expiration_seconds = 120;
  static constexpr auto kit_record() {
    return kit::record("RegistrationAccessResponsePayload",
                       kit::field("token", &RegistrationAccessResponsePayload::token),
                       kit::field("expiration_seconds", &RegistrationAccessResponsePayload::expiration_seconds));
  }
};

struct ResetPasswordResponsePayload {
  std::optional<std::string> token;
  std::optional<std::string> username;
  std::uint16_t code = 0;  // 0 granted to the session's account, 1 granted or done, 2 requested
  static constexpr auto kit_record() {
    return kit::record("ResetPasswordResponsePayload", kit::field("token", &ResetPasswordResponsePayload::token),
                       kit::field("username", &ResetPasswordResponsePayload::username),
                       kit::field("code", &ResetPasswordResponsePayload::code));
  }
};

// The logged-in account in the session.
struct User {
  std::int32_t id = 0;
  std::string username;
  bool is_admin = false;
  bool is_anonymous = false;

  static User from(const kt_entity::user::Model& m);
  std::string to_json() const;
  static std::expected<User, kit::Error> from_json(std::string_view text);

  friend bool operator==(const User&, const User&) = default;
  static constexpr auto kit_record() {
    return kit::record("User", kit::field("id", &User::id), kit::field("username", &User::username),
                       kit::field("is_admin", &User::is_admin), kit::field("is_anonymous", &User::is_anonymous));
  }
};

std::string to_json(const LoginResponsePayload& p);
std::string to_json(const ResetPasswordResponsePayload& p);
std::string to_json(const RegistrationAccessResponsePayload& p);

}  // namespace kt_app_lib::web::auth
