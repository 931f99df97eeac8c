// Payloads of the system pages: the application-settings form.
#pragma once

#include <expected>

#include "kit/record.hpp"
#include "kit/value.hpp"
#include "kt_entity/app_settings.hpp"

namespace kt_app_lib::web::system {

struct SetAppSettingsRequestPayload {
  kt_entity::app_settings::Model app_settings;  // read without `id`

  // Present numbers and the cycle flag replace the stored values; a present text
  // replaces it, an empty one clears it to NULL; absent values leave the column. No
  // range is checked.
  void update_app_settings_model(kt_entity::app_settings::ActiveModel& am) const;

  static constexpr auto kit_record() {
    return kit::record("SetAppSettingsRequestPayload",
                       kit::field("app_settings", &SetAppSettingsRequestPayload::app_settings));
  }
};

std::expected<SetAppSettingsRequestPayload, kit::Error> read_set_app_settings(std::string_view body);

}  // namespace kt_app_lib::web::system
