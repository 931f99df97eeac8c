// Table `setup`: one saved lab setup with its sandbox drawing.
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

namespace kt_entity::setup {

inline constexpr std::string_view kTable = "setup";

struct Model {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<Json> setup;
  std::optional<Json> sandbox_data;
  std::optional<std::string> description;
  std::optional<DateTime> timestamp;
  std::optional<bool> public_;  // `public`
  std::optional<std::int32_t> user_id;

  friend bool operator==(const Model&, const Model&) = default;
  static constexpr auto kit_record() {
    return kit::record("Model", kit::field("id", &Model::id), kit::field("name", &Model::name),
                       kit::field("setup", &Model::setup), kit::field("sandbox_data", &Model::sandbox_data),
                       kit::field("description", &Model::description), kit::field("timestamp", &Model::timestamp),
                       kit::field("public", &Model::public_), kit::field("user_id", &Model::user_id));
  }
};

using ActiveModel = kt_entity::ActiveModel<Model>;

// The list row of setups and of recipes (the recipe table has these six columns under
// the same names). `public` is required: a NULL fails the list query.
struct ModelSmall {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<DateTime> timestamp;
  bool public_ = false;
  std::optional<std::int32_t> user_id;

  friend bool operator==(const ModelSmall&, const ModelSmall&) = default;
  static constexpr auto kit_record() {
    return kit::record("ModelSmall", kit::field("id", &ModelSmall::id), kit::field("name", &ModelSmall::name),
                       kit::field("description", &ModelSmall::description),
                       kit::field("timestamp", &ModelSmall::timestamp), kit::field("public", &ModelSmall::public_),
                       kit::field("user_id", &ModelSmall::user_id));
  }
};

inline constexpr Column kName{"name"};
inline constexpr Column kTimestamp{"timestamp"};

std::string to_json(const Model& m);
std::string to_json(const ModelSmall& m);
// An uploaded setup file: `id` required, every other key optional, unknown keys skipped.
std::expected<Model, kit::Error> from_json(std::string_view text);

}  // namespace kt_entity::setup
