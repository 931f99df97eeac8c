// The one application-settings row (id 1). Runs synchronously on the caller's thread.
#pragma once

#include <expected>
#include <optional>

#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/web/system.hpp"
#include "kt_entity/app_settings.hpp"

namespace kt_app_lib::db::app_settings {

using kt_entity::app_settings::ActiveModel;
using kt_entity::app_settings::Model;

std::expected<std::optional<Model>, DbErr> get_app_settings_from_db(Connection& conn);
// The row, created with the defaults first when missing. Concurrent callers make one row:
// the insert is INSERT ... ON CONFLICT DO NOTHING and the row is read again.
std::expected<Model, DbErr> get_or_create_app_settings(Connection& conn);
std::expected<Model, DbErr> create_app_settings(Connection& conn, const ActiveModel& am);
// The defaults with every slot as if loaded, so an insert writes every column; the
// registration code is the deployment's (Secrets::default_registration_code).
ActiveModel generate_app_settings_model();
std::expected<Model, DbErr> update_app_settings(Connection& conn, const web::system::SetAppSettingsRequestPayload& form);
// With cycling on, a new 12-character random code replaces the stored one (never logged).
// A row that cannot be read is logged at error level and counts as no row: success,
// nothing written. Only a failing update is returned.
std::expected<void, DbErr> maybe_cycle_registration_code(Connection& conn);

}  // namespace kt_app_lib::db::app_settings
