// The request form shared by browsers and recipe processes: a request name and its JSON
// payload (RequestMessage), the closed set of request names (Request), the readers of the
// payload records (kt_events/request/messages.hpp) and the conversion of a recipe
// process's add-device request into the bus payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/device/user.hpp"
#include "kit/enum.hpp"
#include "kit/error.hpp"
#include "kit/record.hpp"
#include "kit/value.hpp"
#include "kt_events/error.hpp"
#include "kt_events/events.hpp"
#include "kt_events/request/messages.hpp"

namespace common::system {
struct SystemSettings;
}  // namespace common::system

namespace kt_events::request {

// {"request": name, "payload": any JSON}; the default has an empty name and null.
struct RequestMessage {
  std::string request;
  kit::Value payload;

  // Both keys required, other keys ignored, a repeated key refused; the array
  // [request, payload] is read too. Consumers use from_json_or_default, so that a text that does
  // not read fails the name lookup with InvalidAction(""). The text comes from a client or
  // a recipe: it holds at most kit::kMaxInputValues values.
  static std::expected<RequestMessage, kit::Error> from_json(std::string_view text);
  static RequestMessage from_json_or_default(std::string_view text);

  friend bool operator==(const RequestMessage&, const RequestMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("RequestMessage", kit::field("request", &RequestMessage::request),
                       kit::field("payload", &RequestMessage::payload));
  }
};

// The request kinds, in declaration order (positions 0 to 54). Each kind's snake_case
// text is its name on the wire and its display text.
enum class Request : std::uint8_t {
  AddDevice = 0,
  ClearDeviceRecordables = 1,
  ClearSetup = 2,
  ClearUserRecordables = 3,
  Connect = 4,
  CreateConnections = 5,
  CreateContainers = 6,
  CreateInsert = 7,
  CreatePidControllers = 8,
  DeleteConnection = 9,
  DeleteConnections = 10,
  DeleteContainers = 11,
  DeleteDevices = 12,
  DeleteInserts = 13,
  DeletePidControllers = 14,
  DeviceAction = 15,
  Disconnect = 16,
  DoRecipeInput = 17,
  DoRecipePrompt = 18,
  EstopRecipe = 19,
  GetConnections = 20,
  GetDevice = 21,
  GetDeviceLive = 22,
  GetDevicesInserts = 23,
  GetRecipeInput = 24,
  GetRecipeInputValue = 25,
  GetRecipeIsActive = 26,
  GetRecipePrompt = 27,
  GetRecipeStatus = 28,
  GetRecipeStdout = 29,
  GetSetup = 30,
  GetSetupIsLoading = 31,
  GetStoredUserParams = 32,
  Join = 33,
  KillRecipe = 34,
  Leave = 35,
  ListRooms = 36,
  MissingLabDevice = 37,
  None = 38,
  PauseRecipe = 39,
  RefreshDevices = 40,
  RefreshSetup = 41,
  RegisterProcess = 42,
  ResetActionQueue = 43,
  RunRecipe = 44,
  SetRecipeInput = 45,
  SetRecipePrompt = 46,
  UpdateConnections = 47,
  UpdateContainers = 48,
  UpdateInsert = 49,
  UpdatePidControllers = 50,
  UpdateProcess = 51,
  UpdateSandboxData = 52,
  UpdateUserParams = 53,
  UpdateUserRecordables = 54,
};

inline constexpr std::size_t kRequestCount = 55;

}  // namespace kt_events::request

// Written and read as its text; debug form the CamelCase name.
template <>
struct kit::EnumTraits<kt_events::request::Request> {
  using E = kt_events::request::Request;
  static constexpr std::string_view name = "Request";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<E>, kt_events::request::kRequestCount> entries{{
      {E::AddDevice, "add_device"},
      {E::ClearDeviceRecordables, "clear_device_recordables"},
      {E::ClearSetup, "clear_setup"},
      {E::ClearUserRecordables, "clear_user_recordables"},
      {E::Connect, "connect"},
      {E::CreateConnections, "create_connections"},
      {E::CreateContainers, "create_containers"},
      {E::CreateInsert, "create_insert"},
      {E::CreatePidControllers, "create_pid_controllers"},
      {E::DeleteConnection, "delete_connection"},
      {E::DeleteConnections, "delete_connections"},
      {E::DeleteContainers, "delete_containers"},
      {E::DeleteDevices, "delete_devices"},
      {E::DeleteInserts, "delete_inserts"},
      {E::DeletePidControllers, "delete_pid_controllers"},
      {E::DeviceAction, "device_action"},
      {E::Disconnect, "disconnect"},
      {E::DoRecipeInput, "do_recipe_input"},
      {E::DoRecipePrompt, "do_recipe_prompt"},
      {E::EstopRecipe, "estop_recipe"},
      {E::GetConnections, "get_connections"},
      {E::GetDevice, "get_device"},
      {E::GetDeviceLive, "get_device_live"},
      {E::GetDevicesInserts, "get_devices_inserts"},
      {E::GetRecipeInput, "get_recipe_input"},
      {E::GetRecipeInputValue, "get_recipe_input_value"},
      {E::GetRecipeIsActive, "get_recipe_is_active"},
      {E::GetRecipePrompt, "get_recipe_prompt"},
      {E::GetRecipeStatus, "get_recipe_status"},
      {E::GetRecipeStdout, "get_recipe_stdout"},
      {E::GetSetup, "get_setup"},
      {E::GetSetupIsLoading, "get_setup_is_loading"},
      {E::GetStoredUserParams, "get_stored_user_params"},
      {E::Join, "join"},
      {E::KillRecipe, "kill_recipe"},
      {E::Leave, "leave"},
      {E::ListRooms, "list_rooms"},
      {E::MissingLabDevice, "missing_lab_device"},
      {E::None, "none"},
      {E::PauseRecipe, "pause_recipe"},
      {E::RefreshDevices, "refresh_devices"},
      {E::RefreshSetup, "refresh_setup"},
      {E::RegisterProcess, "register_process"},
      {E::ResetActionQueue, "reset_action_queue"},
      {E::RunRecipe, "run_recipe"},
      {E::SetRecipeInput, "set_recipe_input"},
      {E::SetRecipePrompt, "set_recipe_prompt"},
      {E::UpdateConnections, "update_connections"},
      {E::UpdateContainers, "update_containers"},
      {E::UpdateInsert, "update_insert"},
      {E::UpdatePidControllers, "update_pid_controllers"},
      {E::UpdateProcess, "update_process"},
      {E::UpdateSandboxData, "update_sandbox_data"},
      {E::UpdateUserParams, "update_user_params"},
      {E::UpdateUserRecordables, "update_user_recordables"},
  }};
  static constexpr std::array<std::string_view, kt_events::request::kRequestCount> debug_names{
      "AddDevice",
      "ClearDeviceRecordables",
      "ClearSetup",
      "ClearUserRecordables",
      "Connect",
      "CreateConnections",
      "CreateContainers",
      "CreateInsert",
      "CreatePidControllers",
      "DeleteConnection",
      "DeleteConnections",
      "DeleteContainers",
      "DeleteDevices",
      "DeleteInserts",
      "DeletePidControllers",
      "DeviceAction",
      "Disconnect",
      "DoRecipeInput",
      "DoRecipePrompt",
      "EstopRecipe",
      "GetConnections",
      "GetDevice",
      "GetDeviceLive",
      "GetDevicesInserts",
      "GetRecipeInput",
      "GetRecipeInputValue",
      "GetRecipeIsActive",
      "GetRecipePrompt",
      "GetRecipeStatus",
      "GetRecipeStdout",
      "GetSetup",
      "GetSetupIsLoading",
      "GetStoredUserParams",
      "Join",
      "KillRecipe",
      "Leave",
      "ListRooms",
      "MissingLabDevice",
      "None",
      "PauseRecipe",
      "RefreshDevices",
      "RefreshSetup",
      "RegisterProcess",
      "ResetActionQueue",
      "RunRecipe",
      "SetRecipeInput",
      "SetRecipePrompt",
      "UpdateConnections",
      "UpdateContainers",
      "UpdateInsert",
      "UpdatePidControllers",
      "UpdateProcess",
      "UpdateSandboxData",
      "UpdateUserParams",
      "UpdateUserRecordables",
  };
};

namespace kt_events::request {

// The kind's text ("missing_lab_device").
constexpr std::string_view as_str(Request kind) {
  return kit::EnumTraits<Request>::entries[static_cast<std::size_t>(kind)].name;
}
// The CamelCase name of the debug form ("MissingLabDevice").
constexpr std::string_view debug_name(Request kind) {
  return kit::EnumTraits<Request>::debug_names[static_cast<std::size_t>(kind)];
}

// The kind whose text this is: exact, case-sensitive, no trimming. Anything else is
// InvalidAction carrying a copy of the text (display "Invalid Action").
std::expected<Request, error::Error> try_from(std::string_view name);

// Reads a payload record (any record of kt_events::request::messages) from a request's
// payload; the reader's error (missing or repeated key, wrong type, number out of
// range) is returned whole and no field is used. Instantiated in request.cpp for each
// record, so includers do not compile the codecs.
template <class T>
std::expected<T, kit::Error> read_payload(const kit::Value& payload);

// The bus payload that creates the device a recipe process asked for: the requesting
// user's, mapped by DeviceMapping::new from the request's device type, size and kind
// (a type that names no kind gives the unknown kind with size 0), with the request's
// name and interface, recording from the start only when the settings' device entry
// `default_record` is true; no device id, parent or JSON.
events::AddDeviceMessage to_add_device_message(const messages::AddDeviceMessage& request,
                                               const common::user::UserId& user,
                                               const common::system::SystemSettings& settings);
// The same with the recording default already resolved.
events::AddDeviceMessage to_add_device_message(const messages::AddDeviceMessage& request,
                                               const common::user::UserId& user, bool default_record);

}  // namespace kt_events::request
