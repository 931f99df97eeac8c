/*
 * Holds the database layout as constant arrays and turns it into SQL text; nothing here touches a
 * database. The column arrays feed kTables through spans, and the builders pass identifiers
 * through quote() and column kinds through declared_type(). create_tables() in the bootstrap walks
 * tables(), late_column() and indices() and runs the resulting statements. The data has static
 * storage, so the spans, pointers and references handed out stay valid for the whole run.
 */
#include "kt_db/schema.hpp"

#include <array>

namespace kt_db::schema {
namespace {

// Shared by the tables with an integer key. SQLite treats an "integer" primary key as the row id,
// so an insert that leaves out `id` is given one.
constexpr Column kId{"id", Kind::I32, true};

// `time_sync_address` stays last because ALTER TABLE appends its column at the end, which keeps
// the column order alike in new and older databases. Any other column added here reaches new
// databases only, since an existing table is left as it is.
constexpr std::array kAppSettings{
    kId,
    Column{"registration_code", Kind::String},
    Column{"cycle_registration_code", Kind::Bool},
    Column{"password_expiration_days", Kind::I32},
    Column{"allowed_failed_login_attempts", Kind::I32},
    Column{"failed_login_lockout_min", Kind::I32},
    Column{"log_file_purge_days", Kind::I32},
    Column{"time_sync_address", Kind::String},
};

constexpr std::array kLayout{
    kId,
    Column{"name", Kind::String},
    Column{"layout", Kind::Json},
    Column{"description", Kind::String},
    Column{"timestamp", Kind::DateTime},
    Column{"public", Kind::Bool},
    Column{"user_id", Kind::I32},
};

// U8 is declared as a plain integer, so the schema itself does not hold `kind` to 0 to 255.
constexpr std::array kLogEvent{
    kId,
    Column{"kind", Kind::U8},
    Column{"event", Kind::String},
    Column{"detail", Kind::String},
    Column{"timestamp", Kind::DateTime},
    Column{"user_id", Kind::I32},
};

// Password resets asked for without a login and not yet done: the account (its id) and
// the random id that the asking browser keeps in its session. Only that browser may take
// the reset once an administrator grants it; a second browser asking meanwhile ends the
// request (its row is deleted), as a completed reset does.
constexpr std::array kPasswordResetRequest{
    kId,
    Column{"browser", Kind::String},
};

constexpr std::array kPid{
    kId,
    Column{"name", Kind::String},
    Column{"pid", Kind::Json},
    Column{"description", Kind::String},
    Column{"timestamp", Kind::DateTime},
    Column{"public", Kind::Bool},
    Column{"user_id", Kind::I32},
};

// `layout` came later and sits after `user_id`.
constexpr std::array kRecipe{
    kId,
    Column{"name", Kind::String},
    Column{"code", Kind::String},
    Column{"setup", Kind::Json},
    Column{"sandbox_data", Kind::Json},
    Column{"description", Kind::String},
    Column{"timestamp", Kind::DateTime},
    Column{"public", Kind::Bool},
    Column{"user_id", Kind::I32},
    Column{"layout", Kind::Json},
};

// The one date-time of the schema held as an integer.
constexpr std::array kRecordable{
    kId,
    Column{"device_id", Kind::U8},
    Column{"user_id", Kind::I32},
    Column{"name", Kind::String},
    Column{"timestamp", Kind::I64},
    Column{"value", Kind::Json},
};

// Sessions ended by a logout before their cookie expires: the random session id and
// the end of the cookie's lifetime (milliseconds since the epoch), after which the row
// is of no use and is pruned.
constexpr std::array kRevokedSession{
    Column{"id", Kind::String, true},
    Column{"expires_at", Kind::I64},
};

constexpr std::array kSetup{
    kId,
    Column{"name", Kind::String},
    Column{"setup", Kind::Json},
    Column{"sandbox_data", Kind::Json},
    Column{"description", Kind::String},
    Column{"timestamp", Kind::DateTime},
    Column{"public", Kind::Bool},
    Column{"user_id", Kind::I32},
};

constexpr std::array kUser{
    kId,
    Column{"created_at", Kind::DateTime},
    Column{"locked", Kind::Bool},
    Column{"username", Kind::String},
    Column{"email", Kind::String},
    Column{"password_hash", Kind::String},
    Column{"password_last_updated", Kind::DateTime},
    Column{"password_update_requested", Kind::Bool},
    Column{"password_update_granted", Kind::Bool},
    Column{"failed_login_count", Kind::I32},
    Column{"failed_login_lockout_start", Kind::DateTime},
    Column{"role", Kind::U8},
};

constexpr std::array kUserPermissions{
    kId,
    Column{"can_update_application", Kind::Bool},
    Column{"can_modify_hub_datetime", Kind::Bool},
    Column{"can_delete_recipe_logs", Kind::Bool},
    Column{"can_download_recipe_logs", Kind::Bool},
    Column{"can_modify_recipes", Kind::Bool},
    Column{"can_modify_libraries", Kind::Bool},
    Column{"user_id", Kind::I32},
};

constexpr std::array kUserSettings{
    kId,
    Column{"user_id", Kind::I32},
};

// The flag is true just where the column array has a `user_id`; without that column the foreign
// key clause would make CREATE TABLE fail. Tables such as layout come before user, which SQLite
// allows: it looks for the referenced table when rows are written, not when the table is created.
constexpr std::array kTables{
    Table{"app_settings", kAppSettings, false},
    Table{"layout", kLayout, true},
    Table{"log_event", kLogEvent, true},
    Table{"password_reset_request", kPasswordResetRequest, false},
    Table{"pid", kPid, true},
    Table{"recipe", kRecipe, true},
    Table{"recordable", kRecordable, true},
    Table{"revoked_session", kRevokedSession, false},
    Table{"setup", kSetup, true},
    Table{"user", kUser, false},
    Table{"user_permissions", kUserPermissions, true},
    Table{"user_settings", kUserSettings, true},
};

// The hyphens make these names valid SQL only inside the double quotes that quote() adds.
constexpr std::array kIndices{
    Index{"idx-recordable-device_id", "recordable", "device_id"},
    Index{"idx-recordable-user_id", "recordable", "user_id"},
    Index{"idx-recordable-name", "recordable", "name"},
    Index{"idx-recordable-timestamp", "recordable", "timestamp"},
};

// `time_sync_address` is also in kAppSettings, so on a new database the ALTER TABLE fails as a
// duplicate and add_column_if_not_exists() swallows that. The type is written out here and has to
// agree with declared_type(Kind::String).
constexpr LateColumn kLateColumn{"app_settings", "time_sync_address", "text"};

}  // namespace

// There is no default label, so a compiler that checks enum switches can point out a kind that is
// not handled. Until it is listed, such a kind comes out as "text".
std::string_view declared_type(Kind kind) {
  switch (kind) {
    case Kind::I32:
    case Kind::U8:
    case Kind::I64:
    case Kind::Bool:
      return "integer";
    case Kind::String:
    case Kind::DateTime:
    case Kind::Json:
      break;
  }
  return "text";
}

std::span<const Table> tables() { return kTables; }

// The comparison is exact, so "User" finds nothing although SQLite itself ignores case in table
// names.
const Table* find_table(std::string_view name) {
  for (const auto& t : kTables)
    if (t.name == name) return &t;
  return nullptr;
}

std::span<const Index> indices() { return kIndices; }

const LateColumn& late_column() { return kLateColumn; }

// For example, a"b becomes "a""b". The reserved size covers the usual name without quotes; each
// embedded quote adds one character more.
std::string quote(std::string_view identifier) {
  std::string out;
  out.reserve(identifier.size() + 2);
  out += '"';
  for (char c : identifier) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// For user_settings the column part reads "id" integer NOT NULL PRIMARY KEY, "user_id" integer.
// Columns other than the key get no constraint of their own, so they accept NULL.
std::string create_table_sql(const Table& table) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quote(table.name) + " ( ";
  bool first = true;
  for (const auto& column : table.columns) {
    if (!first) sql += ", ";
    first = false;
    sql += quote(column.name);
    sql += ' ';
    sql += declared_type(column.kind);
    if (column.primary_key) sql += " NOT NULL PRIMARY KEY";
  }
  // SQLite wants table constraints after the last column, so this follows the loop. With foreign
  // keys enforced, as connect() sets them, NO ACTION makes deleting a user fail while rows still
  // refer to it; a NULL `user_id` is not checked.
  if (table.belongs_to_user) {
    sql += ", FOREIGN KEY (" + quote("user_id") + ") REFERENCES " + quote("user") + " (" +
           quote("id") + ") ON DELETE NO ACTION ON UPDATE NO ACTION";
  }
  sql += " )";
  return sql;
}

std::string create_index_sql(const Index& index) {
  return "CREATE INDEX " + quote(index.name) + " ON " + quote(index.table) + " (" +
         quote(index.column) + ")";
}

// The type goes in as given, without quoting, so it must be SQL text fixed in the program. Rows
// already in the table read NULL in the new column.
std::string add_column_sql(std::string_view table, std::string_view column, std::string_view type) {
  return "ALTER TABLE " + quote(table) + " ADD COLUMN " + quote(column) + " " + std::string(type);
}

}  // namespace kt_db::schema
