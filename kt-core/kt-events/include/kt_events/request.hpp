// The request form shared by browsers and recipe processes: a request name and its JSON
// payload, and the payload records the handlers read out of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/record.hpp"
#include "kit/value.hpp"
#include "kt_events/request/messages.hpp"

namespace kt_events::request {

// {"request": name, "payload": any JSON}; the default has an empty name and null.
struct RequestMessage {
  std::string request;
  kit::Value payload;

  friend bool operator==(const RequestMessage&, const RequestMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("RequestMessage", kit::field("request", &RequestMessage::request),
                       kit::field("payload", &RequestMessage::payload));
  }
};

}  // namespace kt_events::request
