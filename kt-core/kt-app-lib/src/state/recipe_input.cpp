/*
 * Replaces a user's recipe input with rows parsed from CSV bytes, and resumes the recipe if the
 * earlier input had asked for a pause. Bytes that fail to parse change nothing.
 */
#include "kt_app_lib/state.hpp"

#include "kt_app_lib/csv.hpp"

namespace kt_app_lib {

std::expected<void, error::Error> AppStateInner::set_recipe_csv_input(const UserId& user,
                                                                     std::span<const std::uint8_t> bytes) {
  auto rows = csv::parse_csv_bytes_to_json(bytes);
  if (!rows) return std::unexpected(error::Error(std::move(rows.error())));
  const auto recipe = setup(user).recipe();
  // Read before set_input_value overwrites it, since the pause request sits in the old input.
  const auto input = recipe.get_input();
  const bool resume = input && input->pause_recipe.value_or(false);
  recipe.set_input_value(std::move(*rows));
  if (resume) recipe.resume_recipe();
  return {};
}

}  // namespace kt_app_lib
