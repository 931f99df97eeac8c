// Table `user_settings`: the settings row of one account (no column besides its owner).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/record.hpp"
#include "kt_entity/active.hpp"

namespace kt_entity::user_settings {

inline constexpr std::string_view kTable = "user_settings";

struct Model {
  std::int32_t id = 0;
  std::optional<std::int32_t> user_id;

  friend bool operator==(const Model&, const Model&) = default;
  static constexpr auto kit_record() {
    return kit::record("Model", kit::field("id", &Model::id), kit::field("user_id", &Model::user_id));
  }
};

using ActiveModel = kt_entity::ActiveModel<Model>;

std::string to_json(const Model& m);

}  // namespace kt_entity::user_settings
