// The editable tables of the administration pages: one row per value, with its label,
// help text, input kind, range and defaults, so the front end needs no knowledge of the
// settings of its own. The ranges are shown, not enforced.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/value.hpp"
#include "kt_entity/app_settings.hpp"
#include "kt_entity/user_permissions.hpp"

namespace kt_app_lib::web::data_row {

// A row of any value type, written as its JSON object with the keys admin_default,
// standard_user_default, display, hint, column, type, min, max, value.
class AsData {
 public:
  virtual ~AsData() = default;
  virtual kit::Value as_data() const = 0;
  virtual std::string debug() const = 0;
};

using Rows = std::vector<std::unique_ptr<AsData>>;

// The seven rows of the application settings (a bare JSON array).
struct AppSettingsData {
  Rows rows;
  static AppSettingsData from(const kt_entity::app_settings::Model& m);
  kit::Value to_value() const;
};

// {"permissions": [six rows]}
struct UserPermissionsData {
  Rows rows;
  static UserPermissionsData from(const kt_entity::user_permissions::Model& m);
  kit::Value to_value() const;
};

// {"settings": []}: there are no per-user settings.
struct UserSettingsData {
  kit::Value to_value() const;
};

}  // namespace kt_app_lib::web::data_row
