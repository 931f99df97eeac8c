// Table `recordable`: emptied at every start; recorded samples live in memory as
// ModelSmallNamed instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/record.hpp"
#include "kt_entity/active.hpp"
#include "kt_entity/types.hpp"

namespace kt_entity::recordable {

inline constexpr std::string_view kTable = "recordable";

struct Model {
  std::int32_t id = 0;
  std::optional<std::uint8_t> device_id;
  std::optional<std::int32_t> user_id;
  std::optional<std::string> name;
  std::optional<std::int64_t> timestamp;
  std::optional<Json> value;

  friend bool operator==(const Model&, const Model&) = default;
  static constexpr auto kit_record() {
    return kit::record("Model", kit::field("id", &Model::id), kit::field("device_id", &Model::device_id),
                       kit::field("user_id", &Model::user_id), kit::field("name", &Model::name),
                       kit::field("timestamp", &Model::timestamp), kit::field("value", &Model::value));
  }
};

using ActiveModel = kt_entity::ActiveModel<Model>;

// One recorded sample: device id (absent for a user parameter, and then left out of the
// JSON), name, time in UTC milliseconds and value.
struct ModelSmallNamed {
  std::optional<std::uint8_t> dk;
  std::optional<std::string> n;
  std::optional<std::int64_t> t;
  std::optional<Json> v;

  friend bool operator==(const ModelSmallNamed&, const ModelSmallNamed&) = default;
  static constexpr auto kit_record() {
    return kit::record("ModelSmallNamed", kit::field("dk", &ModelSmallNamed::dk, kit::kSkipNone),
                       kit::field("n", &ModelSmallNamed::n), kit::field("t", &ModelSmallNamed::t),
                       kit::field("v", &ModelSmallNamed::v));
  }
};

std::string to_json(const ModelSmallNamed& m);

}  // namespace kt_entity::recordable
