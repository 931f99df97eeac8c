// The payload records that request handlers read out of a request's JSON payload, one
// per request that carries a payload of its own (the name in each comment).
//
// Reading rules (the kit's strict reader, through request::read_payload): required keys
// must be present; optional keys (std::optional members) may be absent or null; other
// keys are ignored; a key given twice is refused; every record also reads from an array
// of its values in declaration order. Device ids are 0 to 255; a number out of range
// is the reader's invalid-value error.
//
// The bus events carry some of these, so this header holds declarations only; the
// readers are instantiated once, in request.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/device/interface.hpp"
#include "common/device/kinds.hpp"
#include "common/device/user.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kit/value.hpp"
#include "kt_param/params.hpp"

namespace kt_events::request::messages {

using common::user::UserId;
using kt_param::Param;

// A user id given as its text form only: "L" or the user's number in decimal digits.
// A JSON number is refused (invalid type, expected a string); a text that is no user
// id is "InvalidUserId".
struct UserIdText {
  UserId value;
  operator const UserId&() const { return value; }
  friend bool operator==(const UserIdText&, const UserIdText&) = default;
};

// "add_device" from a recipe process: what to create; see to_add_device_message.
struct AddDeviceMessage {
  std::string device_type;                       // a kind name ("peristaltic_pump")
  common::device::kinds::ChannelCount size;      // channels, at most 255
  std::uint16_t kind = 0;                        // the variant within the device type
  std::optional<std::string> name;
  common::interface::Interface interface = common::interface::Interface::Sim;  // 0 to 5

  friend bool operator==(const AddDeviceMessage&, const AddDeviceMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("AddDeviceMessage", kit::field("device_type", &AddDeviceMessage::device_type),
                       kit::field("size", &AddDeviceMessage::size), kit::field("kind", &AddDeviceMessage::kind),
                       kit::field("name", &AddDeviceMessage::name),
                       kit::field("interface", &AddDeviceMessage::interface));
  }
};

// "join": the room of `user_id`, joined by the account `app_user_id`.
struct JoinMessage {
  UserIdText user_id;
  UserIdText app_user_id;

  friend bool operator==(const JoinMessage&, const JoinMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("JoinMessage", kit::field("user_id", &JoinMessage::user_id),
                       kit::field("app_user_id", &JoinMessage::app_user_id));
  }
};

// "update_containers": the containers, read by the lab model.
struct AddContainerMessage {
  kit::Value containers;

  friend bool operator==(const AddContainerMessage&, const AddContainerMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("AddContainerMessage", kit::field("containers", &AddContainerMessage::containers));
  }
};

// "get_device".
struct GetDeviceMessage {
  std::uint8_t device_id = 0;

  friend bool operator==(const GetDeviceMessage&, const GetDeviceMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("GetDeviceMessage", kit::field("device_id", &GetDeviceMessage::device_id));
  }
};

// "get_device_live".
struct GetDeviceLiveMessage {
  std::uint8_t device_id = 0;

  friend bool operator==(const GetDeviceLiveMessage&, const GetDeviceLiveMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("GetDeviceLiveMessage", kit::field("device_id", &GetDeviceLiveMessage::device_id));
  }
};

// "refresh_devices".
struct RefreshDevicesMessage {
  std::optional<bool> force;

  friend bool operator==(const RefreshDevicesMessage&, const RefreshDevicesMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("RefreshDevicesMessage", kit::field("force", &RefreshDevicesMessage::force));
  }
};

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

// "update_user_params": the user's live parameters.
struct UpdateUserParamsMessage {
  std::vector<Param> params;

  friend bool operator==(const UpdateUserParamsMessage&, const UpdateUserParamsMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("UpdateUserParamsMessage", kit::field("params", &UpdateUserParamsMessage::params));
  }
};

// "update_user_recordables": parameters to store.
struct UpdateStoredUserParamsMessage {
  std::vector<Param> params;

  friend bool operator==(const UpdateStoredUserParamsMessage&, const UpdateStoredUserParamsMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("UpdateStoredUserParamsMessage",
                       kit::field("params", &UpdateStoredUserParamsMessage::params));
  }
};

// "clear_user_recordables": all stored user parameters, or those named. Also the
// payload of the "cleared_user_recordables" response.
struct ClearStoredUserParamsMessage {
  std::optional<bool> all;
  std::optional<std::vector<std::string>> params;

  friend bool operator==(const ClearStoredUserParamsMessage&, const ClearStoredUserParamsMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("ClearStoredUserParamsMessage", kit::field("all", &ClearStoredUserParamsMessage::all),
                       kit::field("params", &ClearStoredUserParamsMessage::params));
  }
};

// "register_process": the recipe's process id.
struct RegisterProcessMessage {
  std::uint32_t pid = 0;

  friend bool operator==(const RegisterProcessMessage&, const RegisterProcessMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("RegisterProcessMessage", kit::field("pid", &RegisterProcessMessage::pid));
  }
};

// "update_process": the recipe's status text.
struct UpdateProcessStatusMessage {
  std::string status;

  friend bool operator==(const UpdateProcessStatusMessage&, const UpdateProcessStatusMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("UpdateProcessStatusMessage", kit::field("status", &UpdateProcessStatusMessage::status));
  }
};

// "run_recipe": `device_ids` maps a device id (a key in decimal text, 0 to 255) to a
// list of numbers 0 to 255.
struct RunRecipeMessage {
  std::optional<bool> force;
  std::optional<std::map<std::uint8_t, std::vector<std::uint8_t>>> device_ids;

  friend bool operator==(const RunRecipeMessage&, const RunRecipeMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("RunRecipeMessage", kit::field("force", &RunRecipeMessage::force),
                       kit::field("device_ids", &RunRecipeMessage::device_ids));
  }
};

// "do_recipe_input": the value the user entered.
struct DoRecipeInputMessage {
  kit::Value value;

  friend bool operator==(const DoRecipeInputMessage&, const DoRecipeInputMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("DoRecipeInputMessage", kit::field("value", &DoRecipeInputMessage::value));
  }
};

// "delete_devices".
struct DeleteDevicesMessage {
  std::vector<std::uint8_t> ids;

  friend bool operator==(const DeleteDevicesMessage&, const DeleteDevicesMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("DeleteDevicesMessage", kit::field("ids", &DeleteDevicesMessage::ids));
  }
};

// "delete_connections".
struct DeleteConnectionsMessage {
  std::vector<std::uint32_t> ids;

  friend bool operator==(const DeleteConnectionsMessage&, const DeleteConnectionsMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("DeleteConnectionsMessage", kit::field("ids", &DeleteConnectionsMessage::ids));
  }
};

// "delete_containers".
struct DeleteContainersMessage {
  std::vector<std::uint32_t> ids;

  friend bool operator==(const DeleteContainersMessage&, const DeleteContainersMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("DeleteContainersMessage", kit::field("ids", &DeleteContainersMessage::ids));
  }
};

}  // namespace kt_events::request::messages

namespace kit {

// Reading takes a string only; writing gives the text form; debug as the user id.
template <>
struct Codec<kt_events::request::messages::UserIdText> {
  static std::expected<void, Error> read(const Value& v, kt_events::request::messages::UserIdText& out);
  static Value write(const kt_events::request::messages::UserIdText& u) { return Value(u.value.to_string()); }
  static void debug(std::string& out, const kt_events::request::messages::UserIdText& u);
};

}  // namespace kit
