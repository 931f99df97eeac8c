// The recipe status report sent to the browser ("recipe_status"), also the question a
// user answers before devices resume after an emergency stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/record.hpp"
#include "kit/serde.hpp"

namespace kt_types::recipe {

// One device's entry: its id, its name, one text per channel and one number per
// channel. JSON keys in this order: "device_id", "name", "messages", "actions".
struct RecipeStatusPayloadMessage {
  std::uint8_t device_id = 0;
  std::string name;
  std::vector<std::string> messages;
  std::vector<std::uint8_t> actions;

  friend bool operator==(const RecipeStatusPayloadMessage&, const RecipeStatusPayloadMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("RecipeStatusPayloadMessage", kit::field("device_id", &RecipeStatusPayloadMessage::device_id),
                       kit::field("name", &RecipeStatusPayloadMessage::name),
                       kit::field("messages", &RecipeStatusPayloadMessage::messages),
                       kit::field("actions", &RecipeStatusPayloadMessage::actions));
  }
};

// JSON keys in this order: "action", "status", "error" (null when absent), "messages".
struct RecipeStatusPayload {
  std::string action;
  std::string status;
  std::optional<std::string> error;
  std::vector<RecipeStatusPayloadMessage> messages;

  friend bool operator==(const RecipeStatusPayload&, const RecipeStatusPayload&) = default;
  static constexpr auto kit_record() {
    return kit::record("RecipeStatusPayload", kit::field("action", &RecipeStatusPayload::action),
                       kit::field("status", &RecipeStatusPayload::status),
                       kit::field("error", &RecipeStatusPayload::error),
                       kit::field("messages", &RecipeStatusPayload::messages));
  }
};

}  // namespace kt_types::recipe
