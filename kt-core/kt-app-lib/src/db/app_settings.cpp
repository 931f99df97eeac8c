/*
 * Keeps the application's settings in one database row, found by the fixed id kRowId, and replaces
 * its registration code when the settings ask for that. Reads go through get_app_settings_from_db,
 * which gives an empty optional while there is no row. get_or_create_app_settings builds on it and
 * inserts the default model when needed; update_app_settings starts from there, so an update also
 * works before the row exists. Cycling the code does not create the row.
 */
#include "kt_app_lib/db/app_settings.hpp"

#include "kit/log.hpp"
#include "kt_app_lib/db/secrets.hpp"
#include "kt_util/password.hpp"
#include "sql.hpp"
#include "../log_targets.hpp"

namespace kt_app_lib::db::app_settings {
namespace {
const std::string kSelect = "SELECT * FROM \"app_settings\" WHERE \"id\" = ? LIMIT 1";
}  // namespace

std::expected<std::optional<Model>, DbErr> get_app_settings_from_db(Connection& conn) {
  return sql::query_one<Model>(conn, kSelect, kt_entity::app_settings::kRowId);
}

ActiveModel generate_app_settings_model() {
  return ActiveModel::from_model(Model::new_cfr21(Secrets::default_registration_code()));
}

std::expected<Model, DbErr> create_app_settings(Connection& conn, const ActiveModel& am) {
  return sql::insert(conn, kt_entity::app_settings::kTable, am);
}

std::expected<Model, DbErr> get_or_create_app_settings(Connection& conn) {
  auto row = get_app_settings_from_db(conn);
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row) return std::move(**row);
  // Another caller may insert the row between the read and this insert: the conflict is
  // ignored and the row read again, so both callers get the one row.
  auto made = sql::insert_returning(conn, kt_entity::app_settings::kTable, generate_app_settings_model(), true);
  if (!made) return std::unexpected(std::move(made.error()));
  // An empty result means the insert met an existing row and wrote nothing, so the other caller's
  // row is read below.
  if (*made) return std::move(**made);
  row = get_app_settings_from_db(conn);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(DbErr::not_found("app_settings row vanished"));
  return std::move(**row);
}

std::expected<Model, DbErr> update_app_settings(Connection& conn, const web::system::SetAppSettingsRequestPayload& form) {
  auto row = get_or_create_app_settings(conn);
  if (!row) return row;
  auto am = ActiveModel::from_model(std::move(*row));
  form.update_app_settings_model(am);
  return sql::update(conn, kt_entity::app_settings::kTable, am);
}

// A failed read ends in success, but a failed write of the new code is returned as an error.
// Without a row, or with cycle_registration_code anything but true, the code stays as it is.
std::expected<void, DbErr> maybe_cycle_registration_code(Connection& conn) {
  auto row = get_app_settings_from_db(conn);
  if (!row) {
    // The registration goes on; a single-use code stays valid, which must not be silent.
    kit::log::error(kTarget, "Registration code not cycled, settings unreadable: {}", kit::debug(row.error()));
    return {};
  }
  if (!*row || (*row)->cycle_registration_code != true) return {};
  auto am = ActiveModel::from_model(std::move(**row));
  am.set(&Model::registration_code, std::optional<std::string>(kt_util::password::random_string(12)));
  auto updated = sql::update(conn, kt_entity::app_settings::kTable, am);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

}  // namespace kt_app_lib::db::app_settings
