// The login rules: lockout after repeated failures, password expiry, the audit rows of
// logins and logouts, the registration code check and the new-password check.
//
// Runs synchronously on the caller's thread with the connection it passes. A failed
// login is counted inside one BEGIN IMMEDIATE transaction that reads the account afresh,
// so parallel wrong passwords all count, and an attempt that finds a lockout started by
// another one meanwhile is refused without being counted.
//
// Settings outside the ranges the settings page offers are clamped: a negative lockout
// length or password lifetime counts as 0, and neither may exceed kMaxDays of time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/web/request/password.hpp"
#include "kt_entity/app_settings.hpp"
#include "kt_entity/user.hpp"
#include "kt_entity/user_permissions.hpp"
#include "kt_entity/user_settings.hpp"

namespace kt_app_lib::db::user::auth {

inline constexpr std::int64_t kMaxDays = 36500;

using Check = std::pair<bool, std::optional<error::ResponseErrorCode>>;

// (true, none) when the account may try to log in; (false, UserAccountLocked) when it is
// locked or a lockout is running (a start in the future counts as running).
Check user_can_login(const kt_entity::user::Model& account, const kt_entity::app_settings::Model& settings);
// (true, PasswordExpired) when now is strictly after the last change plus the lifetime.
Check password_has_expired(const kt_entity::user::Model& account, const kt_entity::app_settings::Model& settings);

struct Authenticated {
  kt_entity::user::Model user;
  kt_entity::user_settings::Model settings;
  kt_entity::user_permissions::Model permissions;
};

// The whole password login. A name without an account, or an account without a
// password, is checked against a dummy record, so it answers no faster than a wrong
// password. Errors: Orm RecordNotFound "User not found." and
// "User password not set.", ResponseError UserAccountLocked / InvalidPassword /
// PasswordExpired, PasswordHasher for a malformed stored hash, database failures.
std::expected<Authenticated, error::Error> authenticate_full(Connection& conn, std::string_view username,
                                                             std::string_view password);

// Counts a failed login (locking out at the allowed number) and writes its audit row.
// ResponseError UserAccountLocked when the account was locked out meanwhile.
std::expected<void, error::Error> handle_failed_login(Connection& conn, const kt_entity::user::Model& account,
                                                      const kt_entity::app_settings::Model& settings);
// Clears the count and the lockout start and writes the Login row.
std::expected<void, error::Error> handle_successful_login(Connection& conn, const kt_entity::user::Model& account);
std::expected<void, error::Error> handle_logout(Connection& conn, std::int32_t user_id);

// Whether `code` is the stored registration code (exact; never creates the settings
// row; an unreadable row or a NULL code refuses).
bool is_valid_registration_code(Connection& conn, std::string_view code);

// The password rules, then SameAsPrevious when it is the account's current password.
// ResponseError InvalidRequestContent for an unknown account.
std::expected<std::optional<web::request::password::PasswordError>, error::Error> is_valid_new_password(
    Connection& conn, std::string_view username, std::string_view password, std::string_view confirmation);

}  // namespace kt_app_lib::db::user::auth
