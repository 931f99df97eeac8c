// Payloads of the account administration: changes to an account, its permissions and
// its settings, and the account replies.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kit/record.hpp"
#include "kit/value.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/handlers/response.hpp"
#include "kt_app_lib/web/pagination.hpp"
#include "kt_entity/user.hpp"
#include "kt_entity/user_permissions.hpp"

namespace kt_app_lib::web::users {

namespace user_info {
// The changeable state of an account; an absent or null field is not given.
struct UserInfo {
  std::optional<bool> locked;
  std::optional<kt_entity::DateTime> password_last_updated;  // read, not applied
  std::optional<bool> password_update_requested;
  std::optional<bool> password_update_granted;
  std::optional<std::int32_t> failed_login_count;
  std::optional<kt_entity::DateTime> failed_login_lockout_start;  // read, not applied
  std::optional<std::uint8_t> role;

  friend bool operator==(const UserInfo&, const UserInfo&) = default;
  static constexpr auto kit_record() {
    return kit::record("UserInfo", kit::field("locked", &UserInfo::locked),
                       kit::field("password_last_updated", &UserInfo::password_last_updated),
                       kit::field("password_update_requested", &UserInfo::password_update_requested),
                       kit::field("password_update_granted", &UserInfo::password_update_granted),
                       kit::field("failed_login_count", &UserInfo::failed_login_count),
                       kit::field("failed_login_lockout_start", &UserInfo::failed_login_lockout_start),
                       kit::field("role", &UserInfo::role));
  }
};
}  // namespace user_info

struct SetUserInfoRequestPayload {
  user_info::UserInfo info;

  // Applies the change to an account loaded from the database and returns the audit
  // events it makes, each about the changed account, in the order they arose:
  // AccountLocked (a real change of `locked`), PasswordUpdateRequested (given true),
  // PasswordUpdateGranted/Revoked (whenever given), ChangedRole (a real change, never
  // for a reserved account). failed_login_count 0 also clears the lockout start.
  std::expected<handlers::HandlerResponse, error::Error> update_user_model(kt_entity::user::ActiveModel& am) const;

  static constexpr auto kit_record() {
    return kit::record("SetUserInfoRequestPayload", kit::field("info", &SetUserInfoRequestPayload::info));
  }
};

namespace user_permissions {
struct Permissions {
  std::optional<bool> can_update_application;
  std::optional<bool> can_modify_hub_datetime;
  std::optional<bool> can_delete_recipe_logs;
  std::optional<bool> can_download_recipe_logs;
  std::optional<bool> can_modify_recipes;
  std::optional<bool> can_modify_libraries;

  friend bool operator==(const Permissions&, const Permissions&) = default;
  static constexpr auto kit_record() {
    return kit::record("Permissions", kit::field("can_update_application", &Permissions::can_update_application),
                       kit::field("can_modify_hub_datetime", &Permissions::can_modify_hub_datetime),
                       kit::field("can_delete_recipe_logs", &Permissions::can_delete_recipe_logs),
                       kit::field("can_download_recipe_logs", &Permissions::can_download_recipe_logs),
                       kit::field("can_modify_recipes", &Permissions::can_modify_recipes),
                       kit::field("can_modify_libraries", &Permissions::can_modify_libraries));
  }
};
}  // namespace user_permissions

struct SetUserPermissionsRequestPayload {
  user_permissions::Permissions permissions;
  static constexpr auto kit_record() {
    return kit::record("SetUserPermissionsRequestPayload",
                       kit::field("permissions", &SetUserPermissionsRequestPayload::permissions));
  }
};

namespace user_settings {
// There are no per-user settings: any object, or an empty array.
struct Settings {
  static constexpr auto kit_record() { return kit::record("Settings"); }
};
}  // namespace user_settings

struct SetUserSettingsRequestPayload {
  user_settings::Settings settings;
  static constexpr auto kit_record() {
    return kit::record("SetUserSettingsRequestPayload", kit::field("settings", &SetUserSettingsRequestPayload::settings));
  }
};

// The bodies of the account update routes, read as web::read_json reads (a data error
// carries its line and column; at most kit::kMaxInputValues values).
std::expected<SetUserInfoRequestPayload, kit::Error> read_set_user_info(std::string_view body);
std::expected<SetUserPermissionsRequestPayload, kit::Error> read_set_user_permissions(std::string_view body);
std::expected<SetUserSettingsRequestPayload, kit::Error> read_set_user_settings(std::string_view body);

// {"users": [...], then the pagination block's keys}
kit::Value get_users_response(const std::vector<kt_entity::user::ModelSmall>& users,
                              const pagination::PaginationResponsePayload& block);
// {"info": {...}}
kit::Value get_user_info_response(const kt_entity::user::ModelSmall& info);

}  // namespace kt_app_lib::web::users
