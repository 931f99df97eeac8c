// The payload records that request handlers read out of a request's JSON payload.
//
// Reading rules (the kit's strict reader): required keys must be present; optional keys
// may be absent or null; other keys are ignored; a key given twice is refused; every
// record also reads from an array of its values in declaration order. Device ids are
// 0 to 255; a number out of range is the reader's invalid-value error.
//
// Light on purpose (the bus events carry some of these): only kit/record.hpp and the
// value types; the readers are declared in kt_events/request.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kit/record.hpp"

namespace kt_events::request::messages {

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

}  // namespace kt_events::request::messages
