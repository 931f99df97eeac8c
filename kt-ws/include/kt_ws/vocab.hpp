// The request and response vocabulary of the WebSocket side: the request names a
// browser may send, the payload records the session reads itself ("join",
// "refresh_devices") and the payloads the rooms write ("joined", "recordables_updated").
//
// These belong with the rest of the request and response vocabulary in kt_events; they
// live here until it carries them, and move there unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "common/device/user.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kt_events/events.hpp"
#include "kt_param/params.hpp"

namespace kt_ws::vocab {

using common::user::UserId;

// The position of `name` among the request names (exact, case-sensitive), or none.
std::optional<std::size_t> request_index(std::string_view name);
inline bool is_request_name(std::string_view name) { return request_index(name).has_value(); }

// A user id read only from its text form ("L" or the decimal number): the "join"
// payload refuses a JSON number, where the plain UserId reader takes one.
struct UserIdText {
  UserId id;
  friend bool operator==(const UserIdText&, const UserIdText&) = default;
};

}  // namespace kt_ws::vocab

template <>
struct kit::Codec<kt_ws::vocab::UserIdText> {
  static Status read(const Value& v, kt_ws::vocab::UserIdText& out);
  static Value write(const kt_ws::vocab::UserIdText& u) { return Value(u.id.to_string()); }
  static void debug(std::string& out, const kt_ws::vocab::UserIdText& u) { kit::debug_to(out, u.id); }
};

namespace kt_ws::vocab {

// "join": the room to enter ("L" or a user's sandbox) and the account that works in it.
struct JoinMessage {
  UserIdText user_id;
  UserIdText app_user_id;

  friend bool operator==(const JoinMessage&, const JoinMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("JoinMessage", kit::field("user_id", &JoinMessage::user_id),
                       kit::field("app_user_id", &JoinMessage::app_user_id));
  }
};

// "refresh_devices": `force` also resets the lab's devices.
struct RefreshDevicesMessage {
  std::optional<bool> force;

  friend bool operator==(const RefreshDevicesMessage&, const RefreshDevicesMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("RefreshDevicesMessage", kit::field("force", &RefreshDevicesMessage::force));
  }
};

// The payload of "joined": {"user_id": "5"}.
struct JoinedPayloadMessage {
  UserId user_id;

  static constexpr auto kit_record() {
    return kit::record("JoinedPayloadMessage", kit::field("user_id", &JoinedPayloadMessage::user_id));
  }
};

// The payload of "recordables_updated": user parameter rows and device rows, each in
// arrival order. {"u": [...], "d": [{"3": {...}}, ...]}.
struct RecordablesUpdatedPayload {
  std::vector<kt_param::Param> u;
  std::vector<kt_events::events::RecordedValues> d;

  bool empty() const { return u.empty() && d.empty(); }
  // Empties both lists, keeping their memory.
  void clear() {
    u.clear();
    d.clear();
  }
  static constexpr auto kit_record() {
    return kit::record("RecordablesUpdatedPayload", kit::field("u", &RecordablesUpdatedPayload::u),
                       kit::field("d", &RecordablesUpdatedPayload::d));
  }
};

}  // namespace kt_ws::vocab
