/*
 * Turns an error into display text: a fixed phrase for the invalid-input cases, the wrapped
 * error's own text otherwise.
 */
#include "kt_events/error.hpp"

namespace kt_events::error {

std::string Error::to_string() const {
  if (is<kit::Case<"InvalidAction", std::string>>()) return "Invalid Action";
  if (is<kit::Case<"InvalidMessage", std::string>>()) return "Invalid Message";
  if (is<kit::Case<"InvalidResponse", std::string>>()) return "Invalid Response";
  if (is<kit::Case<"InvalidWebSocketPayload">>()) return "Invalid WebSocket Payload";
  if (const auto* bus = get_if<kit::Case<"BusSend", events::SendError>>()) return bus->value.to_string();
  // Json is the one case left, so the pointer goes unchecked; a new case needs a branch above.
  return get_if<kit::Case<"Json", kit::Error>>()->value.to_string();
}

}  // namespace kt_events::error
