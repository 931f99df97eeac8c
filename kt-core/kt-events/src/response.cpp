#include "kt_events/response.hpp"

#include <utility>

#include "kit/serde.hpp"

namespace kt_events::response {

std::expected<Response, error::Error> try_from(std::string_view name) {
  if (const auto kind = kit::enum_from_name<Response>(name)) return *kind;
  return std::unexpected(error::Error(kit::Case<"InvalidResponse", std::string>{std::string(name)}));
}

std::string reply_text(std::string_view name, std::string_view payload_json) {
  return kit::Value(kit::Array{kit::Value(name), kit::Value(payload_json)}).dump_ordered();
}

std::expected<std::string, error::Error> reply_text(ResponseMessage message) {
  // dump() is the generic value's form: keys sorted bytewise, the last of a repeated key.
  return reply_text(as_str(message.response), message.payload.dump());
}

std::string ack(std::string_view request_name) { return reply_text(request_name, "ack"); }

std::string ack_ok() { return ack("ok"); }

inline namespace messages {

namespace {
template <class T>
ResponseMessage make(Response kind, const T& payload) {
  return ResponseMessage{kind, kit::to_value(payload)};
}
}  // namespace

ResponseMessage to_response(const RegisteredUserPayload& p) { return make(Response::RegisteredUser, p); }
ResponseMessage to_response(const GetDeviceLivePayloadMessage& p) { return make(Response::GetDeviceLive, p); }
ResponseMessage to_response(const GetRecipeInputMessage& p) { return make(Response::GetRecipeInput, p); }
ResponseMessage to_response(const GetRecipePromptMessage& p) { return make(Response::GetRecipePrompt, p); }
ResponseMessage to_response(const GetRecipeInputValueMessage& p) {
  return make(Response::GetRecipeInputValue, p);
}
ResponseMessage to_response(const request::messages::ClearStoredUserParamsMessage& p) {
  return make(Response::ClearedUserRecordables, p);
}

void RecordablesUpdatedPayload::add(const events::UserRecordableUpdatedMessage& update) {
  u.insert(u.end(), update.data.begin(), update.data.end());
}

void RecordablesUpdatedPayload::add(const events::DeviceRecordableUpdatedMessage& update) {
  d.push_back(update.data);
}

void RecordablesUpdatedPayload::clear() {
  u.clear();
  d.clear();
}

std::string to_json(const JoinedPayloadMessage& p) { return kit::to_json(p); }
std::string to_json(const DeletedDevicesPayloadMessage& p) { return kit::to_json(p); }
std::string to_json(const DeletedContainersPayloadMessage& p) { return kit::to_json(p); }
std::string to_json(const DeletedConnectionsPayloadMessage& p) { return kit::to_json(p); }
std::string to_json(const MissingLabDevicePayloadMessage& p) { return kit::to_json(p); }
std::string to_json(const RecordablesUpdatedPayload& p) { return kit::to_json(p); }

}  // namespace messages

}  // namespace kt_events::response
