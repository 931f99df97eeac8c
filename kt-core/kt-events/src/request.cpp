/*
 * Takes a request from JSON text to typed data. A message is read first, then its kind is looked
 * up by name and its payload converted to the record for that kind; an add-device record is
 * finally turned into a bus event together with the user and the recording default. Failures come
 * back as values, except in from_json_or_default, which replaces them with an empty message.
 */
#include "kt_events/request.hpp"

#include <utility>

#include "common/system/settings.hpp"
#include "kit/serde.hpp"

namespace kt_events::request {

namespace {
// Checks that the entry at index i has the value i, so that a kind's value is also its index in
// the table. Swapping two rows stops the build at the assertion below.
constexpr bool positions_in_order() {
  const auto& entries = kit::EnumTraits<Request>::entries;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (static_cast<std::size_t>(entries[i].value) != i) return false;
  return true;
}
static_assert(positions_in_order(), "the request table lists the kinds in declaration order");
}  // namespace

// Passes kMaxInputValues as the reader's limit, as the text comes from outside.
std::expected<RequestMessage, kit::Error> RequestMessage::from_json(std::string_view text) {
  return kit::from_json<RequestMessage>(text, kit::kMaxInputValues);
}

// Drops the error, so a caller can't tell malformed text from a message that equals the default;
// use from_json where the reason matters.
RequestMessage RequestMessage::from_json_or_default(std::string_view text) {
  auto read = from_json(text);
  return read ? std::move(*read) : RequestMessage{};
}

// An unknown name is copied into the InvalidAction error, which can therefore outlive the view.
// The error's display text leaves the name out.
std::expected<Request, error::Error> try_from(std::string_view name) {
  if (const auto kind = kit::enum_from_name<Request>(name)) return *kind;
  return std::unexpected(error::Error(kit::Case<"InvalidAction", std::string>{std::string(name)}));
}

// The body is visible in this source file alone, so other files can link just the record types
// instantiated below. A new record needs its own line there.
template <class T>
std::expected<T, kit::Error> read_payload(const kit::Value& payload) {
  return kit::from_value<T>(payload);
}

// The records' readers, compiled once here.
template std::expected<messages::AddDeviceMessage, kit::Error> read_payload(const kit::Value&);
template std::expected<messages::JoinMessage, kit::Error> read_payload(const kit::Value&);
template std::expected<messages::AddContainerMessage, kit::Error> read_payload(const kit::Value&);
template std::expected<messages::GetDeviceMessage, kit::Error> read_payload(const kit::Value&);
template std::expected<messages::GetDeviceLiveMessage, kit::Error> read_payload(const kit::Value&);
template std::expected<messages::RefreshDevicesMessage, kit::Error> read_payload(const kit::Value&);
template std::expected<messages::ClearDeviceRecordablesMessage, kit::Error> read_payload(const kit::Value&);
template std::expected<messages::UpdateUserParamsMessage, kit::Error> read_payload(const kit::Value&);
template std::expected<messages::UpdateStoredUserParamsMessage, kit::Error> read_payload(const kit::Value&);
template std::expected<messages::ClearStoredUserParamsMessage, kit::Error> read_payload(const kit::Value&);
template std::expected<messages::RegisterProcessMessage, kit::Error> read_payload(const kit::Value&);
template std::expected<messages::UpdateProcessStatusMessage, kit::Error> read_payload(const kit::Value&);
template std::expected<messages::RunRecipeMessage, kit::Error> read_payload(const kit::Value&);
template std::expected<messages::DoRecipeInputMessage, kit::Error> read_payload(const kit::Value&);
template std::expected<messages::DeleteDevicesMessage, kit::Error> read_payload(const kit::Value&);
template std::expected<messages::DeleteConnectionsMessage, kit::Error> read_payload(const kit::Value&);
template std::expected<messages::DeleteContainersMessage, kit::Error> read_payload(const kit::Value&);

// Combines the client's device fields with two values the caller supplies: the user and whether
// recording starts switched on. Fields not assigned here keep the event's defaults.
events::AddDeviceMessage to_add_device_message(const messages::AddDeviceMessage& request,
                                               const common::user::UserId& user, bool default_record) {
  events::AddDeviceMessage out;
  out.user_id = user;
  out.mapping = common::device::kinds::DeviceMapping::from_name(request.device_type, request.size, request.kind);
  out.name = request.name;
  out.interface = request.interface;
  out.defaults.record = default_record;
  return out;
}

// Reads the recording default from the settings and leaves the rest to the overload above, which
// works without a settings object.
events::AddDeviceMessage to_add_device_message(const messages::AddDeviceMessage& request,
                                               const common::user::UserId& user,
                                               const common::system::SystemSettings& settings) {
  return to_add_device_message(request, user, settings.default_record());
}

}  // namespace kt_events::request

namespace kit {

// Tells two failures apart: a value that isn't a string gives a type error, while a string that
// doesn't parse as an id gives "InvalidUserId". In both cases out is left untouched.
Status Codec<kt_events::request::messages::UserIdText>::read(const Value& v,
                                                             kt_events::request::messages::UserIdText& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  auto parsed = common::user::UserId::parse(v.as_string());
  if (!parsed) return std::unexpected(custom("InvalidUserId"));
  out.value = *parsed;
  return {};
}

// Prints the inner id alone, so the wrapper doesn't show in debug output.
void Codec<kt_events::request::messages::UserIdText>::debug(std::string& out,
                                                            const kt_events::request::messages::UserIdText& u) {
  Codec<common::user::UserId>::debug(out, u.value);
}

}  // namespace kit
