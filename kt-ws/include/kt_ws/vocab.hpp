// The part of the request and response vocabulary the WebSocket side reads and writes
// itself: the request names a browser may send, the "join" and "refresh_devices"
// payloads, and the "joined" and "recordables_updated" payloads the rooms write.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "kt_events/request.hpp"
#include "kt_events/request/messages.hpp"
#include "kt_events/response.hpp"

namespace kt_ws::vocab {

using kt_events::request::messages::JoinMessage;
using kt_events::request::messages::RefreshDevicesMessage;
using kt_events::request::messages::UserIdText;
using kt_events::response::JoinedPayloadMessage;
using kt_events::response::RecordablesUpdatedPayload;

// The position of `name` among the request names (exact, case-sensitive), or none.
inline std::optional<std::size_t> request_index(std::string_view name) {
  const auto kind = kt_events::request::try_from(name);
  if (!kind) return std::nullopt;
  return static_cast<std::size_t>(*kind);
}
inline bool is_request_name(std::string_view name) { return request_index(name).has_value(); }

}  // namespace kt_ws::vocab
