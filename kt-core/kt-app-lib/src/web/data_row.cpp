/*
 * Builds tables of labelled values for app settings and user permissions and turns them into kit
 * values. A from method takes a stored model and appends one row per column; each row is a DataRow
 * of the value's own type held through AsData, so that texts, numbers and flags share one list.
 * to_value then lets each row write itself, in the order the rows were added.
 */
#include "kt_app_lib/web/data_row.hpp"

#include "kit/serde.hpp"

namespace kt_app_lib::web::data_row {
namespace {

// One row: the defaults for an admin and a standard user, the texts, the limits and the current
// value. The limits are only carried along as data; nothing here checks value against them.
template <class T>
struct DataRow final : AsData {
  T admin_default{};
  T standard_user_default{};
  std::string display;
  std::string hint;
  std::string column;
  std::string type;
  // T can itself be an optional, which gives min and max two layers: an empty outer one means no
  // limit, while OptI32(0) fills it with the limit 0.
  std::optional<T> min;
  std::optional<T> max;
  T value{};

  // as_data and debug work from this list, so a new member needs an entry here to appear in the
  // output.
  static constexpr auto kit_record() {
    return kit::record("DataRow", kit::field("admin_default", &DataRow::admin_default),
                       kit::field("standard_user_default", &DataRow::standard_user_default),
                       kit::field("display", &DataRow::display), kit::field("hint", &DataRow::hint),
                       kit::field("column", &DataRow::column), kit::field("type", &DataRow::type),
                       kit::field("min", &DataRow::min), kit::field("max", &DataRow::max),
                       kit::field("value", &DataRow::value));
  }
  kit::Value as_data() const override { return kit::to_value(*this); }
  std::string debug() const override { return kit::debug(*this); }
};

// Callers name T themselves, since an argument such as {} gives the compiler nothing to deduce it
// from. The text in type is not derived from T, so the two have to be kept in step by hand.
template <class T>
std::unique_ptr<AsData> row(T admin, T standard, std::string display, std::string hint, std::string column,
                            std::string type, std::optional<T> min, std::optional<T> max, T value) {
  auto r = std::make_unique<DataRow<T>>();
  r->admin_default = std::move(admin);
  r->standard_user_default = std::move(standard);
  r->display = std::move(display);
  r->hint = std::move(hint);
  r->column = std::move(column);
  r->type = std::move(type);
  r->min = std::move(min);
  r->max = std::move(max);
  r->value = std::move(value);
  return r;
}

using OptI32 = std::optional<std::int32_t>;
using OptStr = std::optional<std::string>;
using OptBool = std::optional<bool>;

kit::Value array(const Rows& rows) {
  kit::Array a;
  for (const auto& r : rows) a.push_back(r->as_data());
  return kit::Value(std::move(a));
}

}  // namespace

AppSettingsData AppSettingsData::from(const kt_entity::app_settings::Model& m) {
  AppSettingsData d;
  d.rows.push_back(row<OptStr>({}, {}, "registration access code",
                               "Set the access code a new user must enter to create an account.", "registration_code",
                               "str", {}, {}, m.registration_code));
  d.rows.push_back(row<OptBool>(
      {}, {}, "cycle registration access code",
      "Set this value to True to cycle the registration access code after each registration event.",
      "cycle_registration_code", "bool", {}, {}, m.cycle_registration_code));
  // 365 is the default for both kinds of user and also the upper limit. The value is passed on as
  // the model has it, even when it is unset.
  d.rows.push_back(row<OptI32>(365, 365, "password expiration (days)",
                               "Set the number of days between required user password resets.",
                               "password_expiration_days", "int", OptI32(0), OptI32(365), m.password_expiration_days));
  d.rows.push_back(row<OptI32>(5, 5, "allowed failed login attempts (number)",
                               "Set the number of allowed failed login attempts before locking a user's account.",
                               "allowed_failed_login_attempts", "int", OptI32(0), OptI32(1000),
                               m.allowed_failed_login_attempts));
  d.rows.push_back(row<OptI32>(
      5, 5, "failed login lockout time (minutes)",
      "Set the time (in minutes) to lock a user account after exceeding the allowed login attempts.",
      "failed_login_lockout_min", "int", OptI32(0), OptI32(1000), m.failed_login_lockout_min));
  d.rows.push_back(row<OptI32>(5, 5, "purge system log events older than (days)",
                               "Set the duration (in days) to keep system log events.", "log_file_purge_days", "int",
                               OptI32(0), OptI32(90), m.log_file_purge_days));
  d.rows.push_back(row<OptStr>(
      {}, {}, "time sync server address",
      "Set the socket address (eg., 192.168.1.100:8090) to fetch time synchronization data from.",
      "time_sync_address", "str", {}, {}, m.time_sync_address));
  return d;
}

// Gives the bare list, whereas the permissions below are wrapped in an object.
kit::Value AppSettingsData::to_value() const { return array(rows); }

UserPermissionsData UserPermissionsData::from(const kt_entity::user_permissions::Model& m) {
  UserPermissionsData d;
  // Takes the column before the display text, while row wants them the other way round. Both are
  // text, so a mix-up would still compile.
  auto add = [&](const char* column, const char* display, const std::optional<bool>& v) {
    // A permission the model leaves unset is shown as false. The leading true and false are the
    // defaults for admins and standard users and have no effect on the value.
    d.rows.push_back(row<bool>(true, false, display, "", column, "bool", {}, {}, v.value_or(false)));
  };
  add("can_update_application", "User can update the Hub's application software.", m.can_update_application);
  add("can_modify_hub_datetime", "User can modify Hub's date and time.", m.can_modify_hub_datetime);
  add("can_delete_recipe_logs", "User can delete Lab recipe log files.", m.can_delete_recipe_logs);
  add("can_download_recipe_logs", "User can download Lab recipe log files.", m.can_download_recipe_logs);
  add("can_modify_recipes", "User can modify Recipe code.", m.can_modify_recipes);
  add("can_modify_libraries", "User can modify local Library packages.", m.can_modify_libraries);
  return d;
}

kit::Value UserPermissionsData::to_value() const {
  kit::Object o;
  o.emplace_back("permissions", array(rows));
  return kit::Value(std::move(o));
}

kit::Value UserSettingsData::to_value() const {
  kit::Object o;
  // The list is empty whatever the object holds, but the key is still written.
  o.emplace_back("settings", kit::Value(kit::Array{}));
  return kit::Value(std::move(o));
}

}  // namespace kt_app_lib::web::data_row
