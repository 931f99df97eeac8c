/*
 * Applies an administrator-style user form to a database model and collects the audit events that
 * the change calls for, and reads and writes the JSON of the user routes. Fields missing from the
 * form leave the model as it was. Nothing is saved here: the caller gets the altered model and the
 * events, and has to store the one and queue the other.
 */
#include "kt_app_lib/web/users.hpp"

#include <fmt/format.h>

#include "codec_impl.hpp"
#include "kit/serde.hpp"
#include "kit/time_serde.hpp"

namespace kt_app_lib::web::users {

namespace {
using Row = kt_entity::user::Model;
using db::log_event::UserLogEvent;
using db::log_event::UserLogEventType;

// The trailing space goes into the stored event text, and the audit tests compare it exactly.
std::string_view lock_word(bool locked) { return locked ? "locked" : "unlocked "; }
// Every role other than kRoleAdmin reads as a standard user, so 7 does too.
std::string_view role_word(std::uint8_t role) { return role == kt_entity::user::kRoleAdmin ? "admin" : "standard user "; }
}  // namespace

std::expected<handlers::HandlerResponse, error::Error> SetUserInfoRequestPayload::update_user_model(
    kt_entity::user::ActiveModel& am) const {
  handlers::HandlerResponse out;
  const std::int32_t id = am.get(&Row::id);
  auto event = [&](UserLogEventType kind, std::optional<std::string> detail = std::nullopt) {
    out.push_user_log_event(UserLogEvent{id, kind, std::move(detail)});
  };

  if (info.locked) {
    // The old value has to be read before `set` replaces it. An unknown (null) or equal old value
    // gives no event, but the new value is still set.
    const auto old = am.get(&Row::locked);
    if (old && *old != *info.locked)
      event(UserLogEventType::AccountLocked, fmt::format("account locked state changed from {} to {}",
                                                         lock_word(*old), lock_word(*info.locked)));
    am.set(&Row::locked, info.locked);
  }
  if (info.password_update_requested) {
    // Only a request raises an event; withdrawing it with false changes the field silently.
    if (*info.password_update_requested) event(UserLogEventType::PasswordUpdateRequested);
    am.set(&Row::password_update_requested, info.password_update_requested);
  }
  // Zero is the only count accepted, and it lifts the lockout as well. A count of 3 is ignored.
  if (info.failed_login_count && *info.failed_login_count == 0) {
    am.set(&Row::failed_login_count, std::optional<std::int32_t>(0));
    am.set(&Row::failed_login_lockout_start, std::optional<kt_entity::DateTime>());
  }
  if (info.password_update_granted) {
    // There is no comparison with the old value, so revoking twice records two events.
    event(*info.password_update_granted ? UserLogEventType::PasswordUpdateGranted
                                        : UserLogEventType::PasswordUpdateRevoked);
    am.set(&Row::password_update_granted, info.password_update_granted);
  }
  if (info.role) {
    const auto& name = am.get(&Row::username);
    // For a reserved username the role change is skipped without an error, and the other fields
    // still apply.
    if (!(name && kt_entity::user::is_reserved_username(*name))) {
      const auto old = am.get(&Row::role);
      if (old && *old != *info.role)
        event(UserLogEventType::ChangedRole,
              fmt::format("changed role from from {} to {}", role_word(*old), role_word(*info.role)));
      am.set(&Row::role, info.role);
    }
  }
  return out;
}

std::expected<SetUserInfoRequestPayload, kit::Error> read_set_user_info(std::string_view body) {
  return read_json<SetUserInfoRequestPayload>(body);
}
std::expected<SetUserPermissionsRequestPayload, kit::Error> read_set_user_permissions(std::string_view body) {
  return read_json<SetUserPermissionsRequestPayload>(body);
}
std::expected<SetUserSettingsRequestPayload, kit::Error> read_set_user_settings(std::string_view body) {
  return read_json<SetUserSettingsRequestPayload>(body);
}

kit::Value get_users_response(const std::vector<kt_entity::user::ModelSmall>& users,
                              const pagination::PaginationResponsePayload& block) {
  return pagination::paged("users", kit::to_value(users), block);
}

kit::Value get_user_info_response(const kt_entity::user::ModelSmall& info) {
  kit::Object o;
  o.emplace_back("info", kit::to_value(info));
  return kit::Value(std::move(o));
}

}  // namespace kt_app_lib::web::users
