// The save request of a user's setup, layout or recipe, and the copy rules by which it
// (or an uploaded model file) is copied onto a row.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/device/mode.hpp"
#include "kit/error.hpp"
#include "kit/record.hpp"
#include "kt_app_lib/web/pagination.hpp"
#include "kt_entity/layout.hpp"
#include "kt_entity/recipe.hpp"
#include "kt_entity/setup.hpp"

namespace kt_app_lib::web::models {

// Read from the save route's JSON body: `force` is required (true/false or 0/1),
// `current` optional (any value but true/false/0/1 reads as absent), `mode` exactly
// "lab" or "sim", `public` only true or false; null is absent for every key but `force`;
// unknown keys are skipped, a repeated key refuses the body.
struct SaveUsersModelRequestPayload {
  prelude::BoolFromInt force;
  std::optional<std::string> name;
  std::optional<std::int32_t> id;
  std::optional<bool> public_;
  std::optional<std::string> description;
  std::optional<kt_entity::Json> layout;
  std::optional<kt_entity::Json> setup;
  std::optional<kt_entity::Json> sandbox_data;
  std::optional<std::string> code;
  prelude::OptionalBoolFromInt current;
  std::optional<std::int32_t> user_id;  // the save service sets it to the path's user
  std::optional<common::mode::Mode> mode;

  static constexpr auto kit_record() {
    using P = SaveUsersModelRequestPayload;
    return kit::record("SaveUsersModelRequestPayload", kit::field("force", &P::force), kit::field("name", &P::name),
                       kit::field("id", &P::id), kit::field("public", &P::public_),
                       kit::field("description", &P::description), kit::field("layout", &P::layout),
                       kit::field("setup", &P::setup), kit::field("sandbox_data", &P::sandbox_data),
                       kit::field("code", &P::code), kit::field("current", &P::current, kit::kDefault),
                       kit::field("user_id", &P::user_id), kit::field("mode", &P::mode));
  }
};

std::expected<SaveUsersModelRequestPayload, kit::Error> read_save_request(std::string_view body);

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
