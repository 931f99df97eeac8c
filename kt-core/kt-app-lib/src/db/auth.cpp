/*
 * Decides whether a login may go ahead and records how it ended; it also checks registration codes
 * and new passwords. authenticate_full leads: it loads the account with its settings and
 * permissions, then checks the lock, the password and the expiry, in that order. A wrong password
 * goes to handle_failed_login, a good one to handle_successful_login. These steps share
 * failed_login_count and failed_login_lockout_start in the account row: the failure path sets
 * them, user_can_login reads the start, and a successful login clears both.
 */
#include "kt_app_lib/db/auth.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kit/log.hpp"
#include "kt_app_lib/db/app_settings.hpp"
#include "kt_app_lib/db/log_event.hpp"
#include "kt_app_lib/db/timestamp.hpp"
#include "kt_app_lib/db/transaction.hpp"
#include "kt_app_lib/db/user.hpp"
#include "kt_app_lib/web/request/auth.hpp"
#include "kt_util/password.hpp"
#include "sql.hpp"

namespace kt_app_lib::db::user::auth {
namespace {

using Account = kt_entity::user::Model;
using Settings = kt_entity::app_settings::Model;
using error::ResponseErrorCode;

kt_entity::DateTime plus_seconds(kt_entity::DateTime t, std::int64_t seconds) {
  t.seconds += seconds;
  return t;
}

// Negative settings count as 0, so -5 minutes gives no lockout rather than an end before its
// start.
std::int64_t clamped(std::int32_t value, std::int64_t max) { return std::clamp<std::int64_t>(value, 0, max); }

error::Error orm(DbErr e) { return error::Error(std::move(e)); }

}  // namespace

// A set `locked` refuses whatever the time. A timed lockout needs both a start and a length: with
// 15 minutes, 900 seconds are added to the start, so a login is refused at 899 seconds and allowed
// at 900. The start stays in the row once the time has run out; it just no longer refuses.
Check user_can_login(const Account& account, const Settings& settings) {
  if (account.locked == true) return {false, ResponseErrorCode::UserAccountLocked};
  if (!account.failed_login_lockout_start || !settings.failed_login_lockout_min) return {true, std::nullopt};
  const auto now = timestamp();
  const auto start = *account.failed_login_lockout_start;
  // The upper limit is kMaxDays expressed in minutes, because the setting is in minutes; only the
  // clamped value is turned into seconds.
  const std::int64_t length = clamped(*settings.failed_login_lockout_min, kMaxDays * 24 * 60) * 60;
  // A start after now (the clock was set back) is elapsed zero: the lockout still runs.
  if (length > 0 && now < plus_seconds(start, length)) return {false, ResponseErrorCode::UserAccountLocked};
  return {true, std::nullopt};
}

// Here `first` true means refused, the reverse of user_can_login. With 90 days the expiry is
// 7,776,000 seconds after the last change, and the password still works in that exact second.
// Without a change date or a setting it does not expire.
Check password_has_expired(const Account& account, const Settings& settings) {
  if (!account.password_last_updated || !settings.password_expiration_days) return {false, std::nullopt};
  const std::int64_t days = clamped(*settings.password_expiration_days, kMaxDays);
  const auto expiry = plus_seconds(*account.password_last_updated, days * 86400);
  if (timestamp() > expiry) return {true, ResponseErrorCode::PasswordExpired};
  return {false, std::nullopt};
}

// Counts one failed attempt. The immediate transaction takes the write lock before the row is
// read, so two attempts at once cannot both read the same count and lose one.
std::expected<void, error::Error> handle_failed_login(Connection& conn, const Account& account,
                                                      const Settings& settings) {
  return transaction(conn, Begin::Immediate, [&]() -> std::expected<void, error::Error> {
    auto fresh = get_user_by_id_from_db(conn, account.id);
    if (!fresh) return std::unexpected(orm(std::move(fresh.error())));
    if (!*fresh) return std::unexpected(orm(DbErr::not_found("User not found.")));
    const Account& now_row = **fresh;
    // The caller's account was read before the password check, and another attempt may have
    // started a lockout since. This one is then refused as locked and not counted.
    if (!user_can_login(now_row, settings).first) return std::unexpected(error::Error(ResponseErrorCode::UserAccountLocked));

    // The count stops at INT32_MAX, since adding one more would overflow a signed integer.
    const std::int32_t count = now_row.failed_login_count.value_or(0) == INT32_MAX
                                   ? INT32_MAX
                                   : now_row.failed_login_count.value_or(0) + 1;
    auto am = kt_entity::user::ActiveModel::from_model(now_row);
    log_event::UserLogEvent event{account.id, log_event::UserLogEventType::FailedLoginAttempt, std::nullopt};
    if (const auto allowed = settings.allowed_failed_login_attempts) {
      event.detail = fmt::format("failed login {} of {} allowed attempts", count, *allowed);
      // With 3 allowed attempts, the first two failures store 1 and 2; the third fails 3 < 3 and
      // starts the lockout. A limit of 0 or less locks at the first failure.
      if (count < *allowed) {
        am.set(&Account::failed_login_count, std::optional<std::int32_t>(count));
      } else {
        // Back to 0, so that a full set of attempts is available again after the lockout.
        am.set(&Account::failed_login_count, std::optional<std::int32_t>(0));
        am.set(&Account::failed_login_lockout_start, std::optional<kt_entity::DateTime>(timestamp()));
        event.kind = log_event::UserLogEventType::AllowedLoginAttemptsExceeded;
      }
    } else {
      event.detail = fmt::format("failed login {}", count);
      am.set(&Account::failed_login_count, std::optional<std::int32_t>(count));
    }
    if (auto row = sql::update(conn, kt_entity::user::kTable, am); !row) return std::unexpected(orm(std::move(row.error())));
    if (auto logged = event.log(conn); !logged) return std::unexpected(std::move(logged.error()));
    return {};
  });
}

std::expected<void, error::Error> handle_successful_login(Connection& conn, const Account& account) {
  // Written only when there is something to reset: on a full disk an account with
  // nothing to reset still logs in with no write that has to succeed.
  if (account.failed_login_count.value_or(0) != 0 || account.failed_login_lockout_start) {
    auto am = kt_entity::user::ActiveModel::from_model(account);
    am.set(&Account::failed_login_count, std::optional<std::int32_t>(0));
    // An empty optional clears the start; the account then has no lockout left, not even an
    // elapsed one.
    am.set(&Account::failed_login_lockout_start, std::optional<kt_entity::DateTime>());
    if (auto row = sql::update(conn, kt_entity::user::kTable, am); !row)
      return std::unexpected(orm(std::move(row.error())));
  }
  auto logged = log_event::UserLogEvent{account.id, log_event::UserLogEventType::Login, std::nullopt}.log(conn);
  if (!logged) return std::unexpected(std::move(logged.error()));
  return {};
}

std::expected<void, error::Error> handle_logout(Connection& conn, std::int32_t user_id) {
  auto logged = log_event::UserLogEvent{user_id, log_event::UserLogEventType::Logout, std::nullopt}.log(conn);
  if (!logged) return std::unexpected(std::move(logged.error()));
  return {};
}

// The lock is checked before the password, so during a lockout even the right password is refused
// and wrong ones are not counted. Expiry comes after it, so only a caller who knows the password
// learns that it has expired.
std::expected<Authenticated, error::Error> authenticate_full(Connection& conn, std::string_view username,
                                                             std::string_view password) {
  auto found = get_user_by_name_from_db(conn, username);
  if (!found) return std::unexpected(orm(std::move(found.error())));
  if (!*found) {
    // As long as a wrong password for an account: the answer time must not tell
    // which names have one.
    kt_util::password::check_dummy_password(password);
    return std::unexpected(orm(DbErr::not_found("User not found.")));
  }
  Account account = std::move(**found);

  auto user_settings = settings::get_or_create_user_settings(conn, account.id);
  if (!user_settings) return std::unexpected(orm(std::move(user_settings.error())));
  auto perms = permissions::get_or_create_user_permissions(conn, account.id);
  if (!perms) return std::unexpected(orm(std::move(perms.error())));
  auto app = app_settings::get_or_create_app_settings(conn);
  if (!app) return std::unexpected(orm(std::move(app.error())));

  // `code` is read without a check because each refusal in user_can_login carries one; a new
  // refusal there must do so too.
  if (auto [ok, code] = user_can_login(account, *app); !ok) return std::unexpected(error::Error(*code));
  if (!account.password_hash) {
    kt_util::password::check_dummy_password(password);
    return std::unexpected(orm(DbErr::not_found("User password not set.")));
  }
  auto matches = kt_util::password::check_password(password, *account.password_hash);
  if (!matches) return std::unexpected(error::Error(std::move(matches.error())));
  if (!*matches) {
    // An error from the counting replaces InvalidPassword, for example UserAccountLocked when
    // another attempt has just started the lockout. The attempt that itself reaches the limit
    // still gets InvalidPassword.
    if (auto counted = handle_failed_login(conn, account, *app); !counted) return std::unexpected(std::move(counted.error()));
    return std::unexpected(error::Error(ResponseErrorCode::InvalidPassword));
  }
  // An expired password returns before handle_successful_login, so the failure count stays and no
  // Login event is written.
  if (auto [expired, code] = password_has_expired(account, *app); expired) return std::unexpected(error::Error(*code));
  // The login's stamps (the failure count reset, the audit row) are not what the answer
  // needs: one that cannot be written (a full disk) is logged, and the login stands.
  if (auto done = handle_successful_login(conn, account); !done)
    kit::log::error("kt_app_lib::db", "The login of user {} was not recorded: {}", account.id, done.error().debug());
  // The account is the one loaded at the start: its failure count and lockout start are those from
  // before the reset.
  return Authenticated{std::move(account), std::move(*user_settings), std::move(*perms)};
}

// An unreadable row, a missing row and an unset code all give false, so registration stays closed
// when in doubt. The comparison takes constant time so that its duration does not show how much of
// a guess matched.
bool is_valid_registration_code(Connection& conn, std::string_view code) {
  auto row = app_settings::get_app_settings_from_db(conn);
  if (!row) {
    kit::log::error("kt_app_lib::db", "Registration code not checked: {}", kit::debug(row.error()));
    return false;
  }
  if (!*row || !(*row)->registration_code) return false;
  return web::request::auth::constant_time_equal(*(*row)->registration_code, code);
}

// Three outcomes: a PasswordError says why the password is refused, an empty optional means it is
// acceptable, and an error means it could not be judged. The rules that need no database run
// first.
std::expected<std::optional<web::request::password::PasswordError>, error::Error> is_valid_new_password(
    Connection& conn, std::string_view username, std::string_view password, std::string_view confirmation) {
  if (auto refused = web::request::password::is_acceptable_password(password, confirmation)) return refused;
  auto found = get_user_by_name_from_db(conn, username);
  if (!found) return std::unexpected(orm(std::move(found.error())));
  if (!*found) return std::unexpected(error::Error(ResponseErrorCode::InvalidRequestContent));
  // An account without a password has no previous one to compare with.
  if (!(*found)->password_hash) return std::nullopt;
  auto same = kt_util::password::check_password(password, *(*found)->password_hash);
  if (!same) return std::unexpected(error::Error(std::move(same.error())));
  if (*same) return web::request::password::PasswordError::same_as_previous();
  return std::nullopt;
}

}  // namespace kt_app_lib::db::user::auth
