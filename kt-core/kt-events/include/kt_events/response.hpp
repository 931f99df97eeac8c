// Responses: everything the system tells a browser or a recipe process, other than HTTP
// replies. A response is a kind (Response, kt_events/response/kind.hpp) and a JSON
// payload; its reply text is the compact JSON array of two strings, the kind's name and
// the payload's own JSON text, so a reader decodes the array and then its second element
// again:
//   ["registered_user","{\"application_version\":\"v0.0.8\"}"]
// An acknowledgement has the same form with fixed texts: ["pause_recipe","ack"].
//
// Payload records come in two groups. The first becomes a JSON value and then a
// ResponseMessage (to_response); the second is written straight to JSON text with its
// keys in declaration order (to_json) and sent with reply_text(name, text).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/device/user.hpp"
#include "kit/record.hpp"
#include "kit/value.hpp"
#include "kt_events/error.hpp"
#include "kt_events/events.hpp"
#include "kt_events/request/messages.hpp"
#include "kt_events/response/kind.hpp"
#include "kt_param/params.hpp"

namespace kt_events::response {

// The kind whose text this is: exact, case-sensitive. Anything else is InvalidResponse
// carrying a copy of the text (display "Invalid Response").
std::expected<Response, error::Error> try_from(std::string_view name);

// A response ready to be turned into its reply text.
struct ResponseMessage {
  Response response = Response::Error;
  kit::Value payload;

  friend bool operator==(const ResponseMessage&, const ResponseMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("ResponseMessage", kit::field("response", &ResponseMessage::response),
                       kit::field("payload", &ResponseMessage::payload));
  }
};

// [name, payload_json] with both escaped as JSON strings: ["deleted_devices","{...}"].
std::string reply_text(std::string_view name, std::string_view payload_json);

// The reply text of a response: its kind's text and its payload written as compact
// JSON with object keys in ascending byte order (a repeated key keeps its last value,
// a non-finite number is null). Writing a generic value cannot fail here; the error is
// Json, kept for writers that can.
std::expected<std::string, error::Error> reply_text(ResponseMessage message);

// [request_name, "ack"], e.g. ["clear_setup","ack"].
std::string ack(std::string_view request_name);
// ["ok","ack"].
std::string ack_ok();

inline namespace messages {

using common::user::UserId;
using kt_param::Param;

// ---- first group: through a JSON value ------------------------------------------------

// "registered_user": what a recipe process learns when it registers.
struct RegisteredUserPayload {
  std::string application_version;

  friend bool operator==(const RegisteredUserPayload&, const RegisteredUserPayload&) = default;
  static constexpr auto kit_record() {
    return kit::record("RegisteredUserPayload",
                       kit::field("application_version", &RegisteredUserPayload::application_version));
  }
};

// "get_device_live": a device's live state, as the device writes it.
struct GetDeviceLivePayloadMessage {
  std::uint8_t device_id = 0;
  UserId user_id;
  kit::Value live;

  friend bool operator==(const GetDeviceLivePayloadMessage&, const GetDeviceLivePayloadMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("GetDeviceLivePayloadMessage",
                       kit::field("device_id", &GetDeviceLivePayloadMessage::device_id),
                       kit::field("user_id", &GetDeviceLivePayloadMessage::user_id),
                       kit::field("live", &GetDeviceLivePayloadMessage::live));
  }
};

// "get_recipe_input": the recipe's current input request.
struct GetRecipeInputMessage {
  kit::Value input;

  friend bool operator==(const GetRecipeInputMessage&, const GetRecipeInputMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("GetRecipeInputMessage", kit::field("input", &GetRecipeInputMessage::input));
  }
};

// "get_recipe_prompt": the recipe's current prompt.
struct GetRecipePromptMessage {
  kit::Value prompt;

  friend bool operator==(const GetRecipePromptMessage&, const GetRecipePromptMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("GetRecipePromptMessage", kit::field("prompt", &GetRecipePromptMessage::prompt));
  }
};

// "get_recipe_input_value": the value the user entered; none is written as null.
struct GetRecipeInputValueMessage {
  std::optional<kit::Value> value;

  friend bool operator==(const GetRecipeInputValueMessage&, const GetRecipeInputValueMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("GetRecipeInputValueMessage", kit::field("value", &GetRecipeInputValueMessage::value));
  }
};

// The responses of the first group: the record as a JSON value, with its kind.
ResponseMessage to_response(const RegisteredUserPayload& payload);       // "registered_user"
ResponseMessage to_response(const GetDeviceLivePayloadMessage& payload); // "get_device_live"
ResponseMessage to_response(const GetRecipeInputMessage& payload);       // "get_recipe_input"
ResponseMessage to_response(const GetRecipePromptMessage& payload);      // "get_recipe_prompt"
ResponseMessage to_response(const GetRecipeInputValueMessage& payload);  // "get_recipe_input_value"
// "cleared_user_recordables": the request's own record, {"all": ..., "params": ...}.
ResponseMessage to_response(const request::messages::ClearStoredUserParamsMessage& payload);

// ---- second group: straight to JSON text ------------------------------------------------

// "joined".
struct JoinedPayloadMessage {
  UserId user_id;

  friend bool operator==(const JoinedPayloadMessage&, const JoinedPayloadMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("JoinedPayloadMessage", kit::field("user_id", &JoinedPayloadMessage::user_id));
  }
};

// "deleted_devices"; the session time stamp lets a browser drop stale replies.
struct DeletedDevicesPayloadMessage {
  std::vector<std::uint8_t> device_ids;
  std::optional<std::uint64_t> session_timestamp;  // null while the session was never stamped

  friend bool operator==(const DeletedDevicesPayloadMessage&, const DeletedDevicesPayloadMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("DeletedDevicesPayloadMessage",
                       kit::field("device_ids", &DeletedDevicesPayloadMessage::device_ids),
                       kit::field("session_timestamp", &DeletedDevicesPayloadMessage::session_timestamp));
  }
};

// "deleted_containers".
struct DeletedContainersPayloadMessage {
  std::vector<std::uint32_t> container_ids;
  std::optional<std::uint64_t> session_timestamp;  // null while the session was never stamped

  friend bool operator==(const DeletedContainersPayloadMessage&, const DeletedContainersPayloadMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("DeletedContainersPayloadMessage",
                       kit::field("container_ids", &DeletedContainersPayloadMessage::container_ids),
                       kit::field("session_timestamp", &DeletedContainersPayloadMessage::session_timestamp));
  }
};

// "deleted_connections".
struct DeletedConnectionsPayloadMessage {
  std::vector<std::uint32_t> connection_ids;
  std::optional<std::uint64_t> session_timestamp;  // null while the session was never stamped

  friend bool operator==(const DeletedConnectionsPayloadMessage&, const DeletedConnectionsPayloadMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("DeletedConnectionsPayloadMessage",
                       kit::field("connection_ids", &DeletedConnectionsPayloadMessage::connection_ids),
                       kit::field("session_timestamp", &DeletedConnectionsPayloadMessage::session_timestamp));
  }
};

// "missing_lab_device".
struct MissingLabDevicePayloadMessage {
  std::uint8_t device_id = 0;
  UserId user_id;

  friend bool operator==(const MissingLabDevicePayloadMessage&, const MissingLabDevicePayloadMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("MissingLabDevicePayloadMessage",
                       kit::field("device_id", &MissingLabDevicePayloadMessage::device_id),
                       kit::field("user_id", &MissingLabDevicePayloadMessage::user_id));
  }
};

// "recordables_updated": the recorded values a WebSocket room collects between two
// flushes, in arrival order: `u` the stored user parameters that changed, `d` one map
// (device id to recorded values) per device update. Written {"u":[...],"d":[...]}.
struct RecordablesUpdatedPayload {
  std::vector<Param> u;
  std::vector<events::RecordedValues> d;

  void add(const events::UserRecordableUpdatedMessage& update);
  void add(const events::DeviceRecordableUpdatedMessage& update);
  bool empty() const { return u.empty() && d.empty(); }
  // Empties both lists and keeps their storage for the next batch.
  void clear();

  friend bool operator==(const RecordablesUpdatedPayload&, const RecordablesUpdatedPayload&) = default;
  static constexpr auto kit_record() {
    return kit::record("RecordablesUpdatedPayload", kit::field("u", &RecordablesUpdatedPayload::u),
                       kit::field("d", &RecordablesUpdatedPayload::d));
  }
};

std::string to_json(const JoinedPayloadMessage& payload);
std::string to_json(const DeletedDevicesPayloadMessage& payload);
std::string to_json(const DeletedContainersPayloadMessage& payload);
std::string to_json(const DeletedConnectionsPayloadMessage& payload);
std::string to_json(const MissingLabDevicePayloadMessage& payload);
std::string to_json(const RecordablesUpdatedPayload& payload);

}  // namespace messages

}  // namespace kt_events::response
