// Table `log_event`: one audit event. `kind` 0 is a user event, 1 a system event (whose
// user_id is NULL); `event` holds the display text of the event's kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/record.hpp"
#include "kt_entity/active.hpp"
#include "kt_entity/types.hpp"

namespace kt_entity::log_event {

inline constexpr std::string_view kTable = "log_event";
inline constexpr std::uint8_t kKindUser = 0;
inline constexpr std::uint8_t kKindSystem = 1;

struct Model {
  std::int32_t id = 0;
  std::optional<std::uint8_t> kind;
  std::optional<std::string> event;
  std::optional<std::string> detail;
  std::optional<DateTime> timestamp;
  std::optional<std::int32_t> user_id;

  friend bool operator==(const Model&, const Model&) = default;
  static constexpr auto kit_record() {
    return kit::record("Model", kit::field("id", &Model::id), kit::field("kind", &Model::kind),
                       kit::field("event", &Model::event), kit::field("detail", &Model::detail),
                       kit::field("timestamp", &Model::timestamp), kit::field("user_id", &Model::user_id));
  }
};

using ActiveModel = kt_entity::ActiveModel<Model>;

inline constexpr Column kEvent{"event"};
inline constexpr Column kDetail{"detail"};
inline constexpr Column kTimestamp{"timestamp"};

std::string to_json(const Model& m);

}  // namespace kt_entity::log_event
