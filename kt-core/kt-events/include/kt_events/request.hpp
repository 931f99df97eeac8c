// The request form shared by browsers and recipe processes: a request name and its JSON
// payload, and the payload records the handlers read out of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/record.hpp"
#include "kit/value.hpp"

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

namespace messages {

// "clear_device_recordables": the rows of the listed devices, or all of them.
struct ClearDeviceRecordablesMessage {
  std::optional<std::vector<std::uint8_t>> ids;
  std::optional<bool> all;

  friend bool operator==(const ClearDeviceRecordablesMessage&, const ClearDeviceRecordablesMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("ClearDeviceRecordablesMessage", kit::field("ids", &ClearDeviceRecordablesMessage::ids),
                       kit::field("all", &ClearDeviceRecordablesMessage::all));
  }
};

}  // namespace messages

}  // namespace kt_events::request
