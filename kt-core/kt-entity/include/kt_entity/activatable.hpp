// A saved setup or recipe on its way into a user's live state.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "kt_entity/recipe.hpp"
#include "kt_entity/setup.hpp"

namespace kt_entity {

class ActivatableModel {
 public:
  ActivatableModel(setup::Model m) : v_(std::move(m)) {}
  ActivatableModel(recipe::Model m) : v_(std::move(m)) {}

  // Copies of the held record's fields; none when absent. None of them fails.
  std::optional<std::string> name() const;
  std::optional<Json> setup() const;
  std::optional<Json> sandbox_data() const;

  const setup::Model* as_setup() const { return std::get_if<setup::Model>(&v_); }
  const recipe::Model* as_recipe() const { return std::get_if<recipe::Model>(&v_); }

  // The JSON of the held record, with no tag and no wrapper.
  std::string to_json() const;

 private:
  std::variant<setup::Model, recipe::Model> v_;
};

}  // namespace kt_entity
