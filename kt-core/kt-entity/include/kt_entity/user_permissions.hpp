// Table `user_permissions`: the stored permissions of one account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/record.hpp"
#include "kt_entity/active.hpp"

namespace kt_entity::user_permissions {

inline constexpr std::string_view kTable = "user_permissions";

// Each permission is an optional so that a NULL column stays apart from a stored false; code that
// reads one has to handle three states, not two.
struct Model {
  std::int32_t id = 0;
  std::optional<bool> can_update_application;
  std::optional<bool> can_modify_hub_datetime;
  std::optional<bool> can_delete_recipe_logs;
  std::optional<bool> can_download_recipe_logs;
  std::optional<bool> can_modify_recipes;
  std::optional<bool> can_modify_libraries;
  std::optional<std::int32_t> user_id;

  friend bool operator==(const Model&, const Model&) = default;
  static constexpr auto kit_record() {
    // The entries stand in the column order of the table. The schema test in row_test.cpp compares
    // this list with the table's columns by name and position, so a new column needs both a member
    // above and an entry at the matching place here.
    return kit::record("Model", kit::field("id", &Model::id),
                       kit::field("can_update_application", &Model::can_update_application),
                       kit::field("can_modify_hub_datetime", &Model::can_modify_hub_datetime),
                       kit::field("can_delete_recipe_logs", &Model::can_delete_recipe_logs),
                       kit::field("can_download_recipe_logs", &Model::can_download_recipe_logs),
                       kit::field("can_modify_recipes", &Model::can_modify_recipes),
                       kit::field("can_modify_libraries", &Model::can_modify_libraries),
                       kit::field("user_id", &Model::user_id));
  }
};

using ActiveModel = kt_entity::ActiveModel<Model>;

// Defined in records.cpp on top of kit::to_json, which works from the field list above.
std::string to_json(const Model& m);

}  // namespace kt_entity::user_permissions
