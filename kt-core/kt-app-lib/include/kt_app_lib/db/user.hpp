// Accounts, their permissions and settings rows, and the data layer's start-up step.
//
// Every operation runs synchronously on the caller's thread with the connection it
// passes (see db/connection.hpp). Get-or-create operations run in one BEGIN IMMEDIATE
// transaction, so concurrent callers never make two rows for one account.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/db/page.hpp"
#include "kt_app_lib/db/secrets.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/web/request.hpp"
#include "kt_app_lib/web/users.hpp"
#include "kt_entity/log_event.hpp"
#include "kt_entity/user.hpp"
#include "kt_entity/user_permissions.hpp"
#include "kt_entity/user_settings.hpp"

namespace kt_app_lib::db {

// Makes sure the reserved accounts exist, then empties `recordable`; failures are logged
// (target kt_app_lib::db), never returned. Run once by the background worker at start.
void on_start(Connection& conn, const Secrets& secrets);

}  // namespace kt_app_lib::db

namespace kt_app_lib::db::user {

using kt_entity::user::ActiveModel;
using kt_entity::user::Model;

std::expected<std::optional<Model>, DbErr> get_user_by_id_from_db(Connection& conn, std::int32_t id);
// Exact, case-sensitive match.
std::expected<std::optional<Model>, DbErr> get_user_by_name_from_db(Connection& conn, std::string_view username);

// Templates: unlocked, no failures, both password flags false; role 1 for a new account
// and "guest", 2 for "admin"; the reserved ones with ids 1 and 2 and the hash of the
// given password.
ActiveModel generate_default_user_model();
ActiveModel generate_admin_user_model(std::string_view password);
ActiveModel generate_guest_user_model(std::string_view password);

// Stores the account and its CreateAccount audit row in one transaction (both or
// neither), with created_at and password_last_updated set to now.
std::expected<Model, DbErr> create_user(Connection& conn, ActiveModel account);
// A self-registered account: role 1, the name, the hash of the password.
std::expected<Model, DbErr> create_new_user(Connection& conn, std::string_view username, std::string_view password);
// Creates "admin" and then "guest" when missing, each with its deployment password;
// existing accounts are left as they are.
std::expected<void, error::Error> maybe_create_reserved_users(Connection& conn, const Secrets& secrets);

// Applies an account change, stores it, and then queues its audit events.
std::expected<Model, error::Error> update_user(Connection& conn, const web::request::AppData& app, std::int32_t id,
                                               const web::users::SetUserInfoRequestPayload& payload);
// Where a password reset asked for without a login stands for the browser that asked.
enum class ResetAsk : std::uint8_t {
  Requested,  // a new request, bound to this browser; the administrator is to grant it
  Waiting,    // this browser's request waits for a grant
  Granted,    // this browser's request is granted: it may have a ticket
  Contested,  // another browser's request was waiting: it is void
};

// A password reset asked for without a login by the browser whose random id is
// `browser`, decided in one transaction. A request waits while the account is flagged and
// bound to a browser. None waiting: a new one, flagged and bound to this browser, with
// any grant dropped (a grant answers the request it was given for, not a later one);
// one PasswordUpdateRequested event is queued. This browser's waiting: Granted or
// Waiting, nothing written. Another browser's waiting: whoever asked first may be the
// account holder or not, so the request is void (both flags cleared, the binding ended)
// and one PasswordUpdateRevoked event says it was contested. Neither browser gets a
// ticket from that grant; the next request starts afresh.
std::expected<ResetAsk, error::Error> ask_password_reset(Connection& conn, const web::request::AppData& app,
                                                         std::int32_t id, std::string_view browser);

// Sets a new password hash and its date, clears both password flags and ends the reset
// request's binding to a browser (one transaction), then queues one ChangedPassword
// event. Lockout and counters stay.
std::expected<Model, error::Error> update_user_password(Connection& conn, const web::request::AppData& app,
                                                        std::string_view username, std::string_view password);
// "admin" back to its deployment password (the environment's, else a new random one in
// the password file).
std::expected<Model, error::Error> reset_admin_password(Connection& conn, const web::request::AppData& app);

// Lists: accounts without their hash ("role" or by username), and one account's audit
// events ("event", "detail" or by timestamp; ascending when there is no query at all).
Params parse_user_query_params(const Query& q);
Params parse_log_event_query_params(const Query& q);
std::expected<Page<kt_entity::user::ModelSmall>, DbErr> get_users(Connection& conn, const Params& p);
std::expected<Page<kt_entity::log_event::Model>, DbErr> get_user_log_events_from_db(Connection& conn,
                                                                                    std::int32_t user_id,
                                                                                    const Params& p);

}  // namespace kt_app_lib::db::user

namespace kt_app_lib::db::user::permissions {
// The account's row, made first (every permission = the account is an administrator).
// "no user found" (custom) for an unknown account; nothing is written then.
std::expected<kt_entity::user_permissions::Model, DbErr> get_or_create_user_permissions(Connection& conn,
                                                                                        std::int32_t user_id);
// The given permissions replace the stored ones; no audit event.
std::expected<kt_entity::user_permissions::Model, DbErr> update_user_permissions(
    Connection& conn, std::int32_t user_id, const web::users::user_permissions::Permissions& payload);
}  // namespace kt_app_lib::db::user::permissions

namespace kt_app_lib::db::user::settings {
// The account's row, made first. The foreign key refuses an unknown account.
std::expected<kt_entity::user_settings::Model, DbErr> get_or_create_user_settings(Connection& conn,
                                                                                  std::int32_t user_id);
// The row holds nothing changeable: gets or creates it and returns it unwritten.
std::expected<kt_entity::user_settings::Model, DbErr> update_user_settings(Connection& conn, std::int32_t user_id);
}  // namespace kt_app_lib::db::user::settings
