#include "kt_events/response.hpp"

#include <utility>

#include "kit/serde.hpp"

namespace kt_events::response {

std::expected<Response, error::Error> try_from(std::string_view name) {
  if (const auto kind = kit::enum_from_name<Response>(name)) return *kind;
  return std::unexpected(error::Error(kit::Case<"InvalidResponse", std::string>{std::string(name)}));
}

std::string reply_text(std::string_view name, std::string_view payload_json) {
  // [name, payload] written directly: the payload (the live form of a whole lab, at
  // times) is neither copied into a value first nor grown piece by piece; about one
  // byte in five of JSON text is a quote that gains a backslash.
  std::string out;
  out.reserve(name.size() + payload_json.size() + payload_json.size() / 4 + 8);
  out += '[';
  kit::append_json_string(out, name);
  out += ',';
  kit::append_json_string(out, payload_json);
  out += ']';
  return out;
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
std::string to_json(const RecordablesUpdatedPayload& p) {
  // The device rows are written as they came, without a JSON value of the whole batch:
  // a room collects one row per device update (254 devices at 10 Hz for a full lab).
  std::string out = R"({"u":)";
  out += kit::to_json(p.u);
  out += R"(,"d":[)";
  bool first_row = true;
  for (const auto& row : p.d) {
    if (!first_row) out += ',';
    first_row = false;
    out += '{';
    bool first = true;
    for (const auto& [id, entry] : row) {
      if (!first) out += ',';
      first = false;
      out += '"';
      kit::append_integer(out, std::uint64_t{id});
      out += "\":";
      // A device's samples have unique keys in byte order, so their text in member
      // order and in key order is one; any other value keeps its member order.
      if (entry.samples()) entry.dump_to(out);
      else out += entry.to_value().dump_ordered();
    }
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace messages

}  // namespace kt_events::response
