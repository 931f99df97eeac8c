// Table `recipe`: one saved recipe (Python source) with the setup it runs on. `layout`
// came later and is the last column.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.hpp"
#include "kit/record.hpp"
#include "kt_entity/active.hpp"
#include "kt_entity/types.hpp"

namespace kt_entity::recipe {

// Describes a recipe row for the generic row codec and ActiveModel, and declares its JSON
// conversions and sortable columns. A Model can also be wrapped in an ActivatableModel, which
// holds either a recipe or a setup.
inline constexpr std::string_view kTable = "recipe";

struct Model {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> code;
  // NULL reads as an empty optional, but stored text that is not valid JSON fails the whole row.
  std::optional<Json> setup;
  std::optional<Json> sandbox_data;
  std::optional<std::string> description;
  std::optional<DateTime> timestamp;
  // NULL is accepted here, while setup::ModelSmall, the list row, needs a value and fails on NULL.
  std::optional<bool> public_;
  std::optional<std::int32_t> user_id;
  std::optional<Json> layout;

  friend bool operator==(const Model&, const Model&) = default;
  static constexpr auto kit_record() {
    return kit::record("Model", kit::field("id", &Model::id), kit::field("name", &Model::name),
                       kit::field("code", &Model::code), kit::field("setup", &Model::setup),
                       kit::field("sandbox_data", &Model::sandbox_data),
                       kit::field("description", &Model::description), kit::field("timestamp", &Model::timestamp),
                       kit::field("public", &Model::public_), kit::field("user_id", &Model::user_id),
                       kit::field("layout", &Model::layout));
  }
};

using ActiveModel = kt_entity::ActiveModel<Model>;

inline constexpr Column kName{"name"};
// A Column carries no table name, so this one compares equal to setup::kTimestamp.
inline constexpr Column kTimestamp{"timestamp"};

std::string to_json(const Model& m);
std::expected<Model, kit::Error> from_json(std::string_view text);

}  // namespace kt_entity::recipe
