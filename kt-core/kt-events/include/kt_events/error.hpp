// The error of the message layer: request and response names, WebSocket payloads, bus
// sends and JSON conversions.
#pragma once

#include <string>

#include "kit/enum.hpp"
#include "kit/error.hpp"
#include "kit/serde.hpp"
#include "kt_events/events.hpp"

namespace kt_events::error {

// Display texts: "Invalid Action", "Invalid Message", "Invalid Response" (the carried
// text shows only in the debug form), "Invalid WebSocket Payload", "channel closed" for
// BusSend, and the JSON error's own text for Json.
struct Error : kit::Enum<kit::Case<"InvalidAction", std::string>,    //
                         kit::Case<"InvalidMessage", std::string>,   //
                         kit::Case<"InvalidResponse", std::string>,  //
                         kit::Case<"InvalidWebSocketPayload">,       //
                         kit::Case<"BusSend", events::SendError>,    // the event not sent
                         kit::Case<"Json", kit::Error>> {
  using Enum::Enum;
  std::string to_string() const;
};

}  // namespace kt_events::error

