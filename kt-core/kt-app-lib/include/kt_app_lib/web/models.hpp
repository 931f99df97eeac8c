// The save request of a user's setup, layout or recipe, and the copy rules by which it
// (or an uploaded model file) is copied onto a row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/record.hpp"
#include "kt_entity/layout.hpp"
#include "kt_entity/recipe.hpp"
#include "kt_entity/setup.hpp"

namespace kt_app_lib::web::models {

struct SaveUsersModelRequestPayload {
  std::optional<std::int32_t> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> code;
  std::optional<kt_entity::Json> layout;
  std::optional<kt_entity::Json> setup;
  std::optional<kt_entity::Json> sandbox_data;
  std::optional<std::int32_t> user_id;  // the save service sets it to the path's user
  std::optional<bool> public_;
  std::optional<bool> force;

  static constexpr auto kit_record() {
    using P = SaveUsersModelRequestPayload;
    return kit::record("SaveUsersModelRequestPayload", kit::field("id", &P::id), kit::field("name", &P::name),
                       kit::field("description", &P::description), kit::field("code", &P::code),
                       kit::field("layout", &P::layout), kit::field("setup", &P::setup),
                       kit::field("sandbox_data", &P::sandbox_data), kit::field("user_id", &P::user_id),
                       kit::field("public", &P::public_), kit::field("force", &P::force));
  }
};

// The copy rules: each listed field that is present sets its column, an absent one leaves
// the slot as it was; `public` is always set (absent: false). Never written: id,
// timestamp, and a recipe's layout.
void update_setup_model(const SaveUsersModelRequestPayload& src, kt_entity::setup::ActiveModel& am);
void update_layout_model(const SaveUsersModelRequestPayload& src, kt_entity::layout::ActiveModel& am);
void update_recipe_model(const SaveUsersModelRequestPayload& src, kt_entity::recipe::ActiveModel& am);
void update_setup_model(const kt_entity::setup::Model& src, kt_entity::setup::ActiveModel& am);
void update_layout_model(const kt_entity::layout::Model& src, kt_entity::layout::ActiveModel& am);
void update_recipe_model(const kt_entity::recipe::Model& src, kt_entity::recipe::ActiveModel& am);

}  // namespace kt_app_lib::web::models
