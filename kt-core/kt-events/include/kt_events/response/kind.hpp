// Response: the closed set of names of what the system tells a browser or a recipe
// process. A kind's position (0 to 23) indexes a recipe connection's registration table,
// so the order below is part of the protocol: never reorder, only append.
//
// Light on purpose: the bus event TxTcpSocket carries a kind, so every includer of the
// bus sees this header. The lookup by name (with its error) is in kt_events/response.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kit/enum.hpp"

namespace kt_events::response {

enum class Response : std::uint8_t {
  ClearedUserRecordables = 0,
  CreatedConnections = 1,
  CreatedPidControllers = 2,
  DeletedConnections = 3,
  DeletedContainers = 4,
  DeletedDevices = 5,
  DeletedPidControllers = 6,
  DeviceRecordableUpdated = 7,
  Error = 8,
  GetDevice = 9,
  GetDeviceLive = 10,
  GetRecipeInput = 11,
  GetRecipeInputValue = 12,
  GetRecipePrompt = 13,
  GetSetup = 14,
  Joined = 15,
  MissingLabDevice = 16,
  RecipeStatus = 17,
  RecordablesUpdated = 18,
  RegisteredUser = 19,
  SetupRefreshed = 20,
  UpdatedContainers = 21,
  UpdatedPidControllers = 22,
  UpdatedUserParams = 23,
};

inline constexpr std::size_t kResponseCount = 24;

}  // namespace kt_events::response

// Written and read as its snake_case text; debug form the CamelCase name.
template <>
struct kit::EnumTraits<kt_events::response::Response> {
  using E = kt_events::response::Response;
  static constexpr std::string_view name = "Response";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<E>, kt_events::response::kResponseCount> entries{{
      {E::ClearedUserRecordables, "cleared_user_recordables"},
      {E::CreatedConnections, "created_connections"},
      {E::CreatedPidControllers, "created_pid_controllers"},
      {E::DeletedConnections, "deleted_connections"},
      {E::DeletedContainers, "deleted_containers"},
      {E::DeletedDevices, "deleted_devices"},
      {E::DeletedPidControllers, "deleted_pid_controllers"},
      {E::DeviceRecordableUpdated, "device_recordable_updated"},
      {E::Error, "error"},
      {E::GetDevice, "get_device"},
      {E::GetDeviceLive, "get_device_live"},
      {E::GetRecipeInput, "get_recipe_input"},
      {E::GetRecipeInputValue, "get_recipe_input_value"},
      {E::GetRecipePrompt, "get_recipe_prompt"},
      {E::GetSetup, "get_setup"},
      {E::Joined, "joined"},
      {E::MissingLabDevice, "missing_lab_device"},
      {E::RecipeStatus, "recipe_status"},
      {E::RecordablesUpdated, "recordables_updated"},
      {E::RegisteredUser, "registered_user"},
      {E::SetupRefreshed, "setup_refreshed"},
      {E::UpdatedContainers, "updated_containers"},
      {E::UpdatedPidControllers, "updated_pid_controllers"},
      {E::UpdatedUserParams, "updated_user_params"},
  }};
  static constexpr std::array<std::string_view, kt_events::response::kResponseCount> debug_names{
      "ClearedUserRecordables", "CreatedConnections",    "CreatedPidControllers", "DeletedConnections",
      "DeletedContainers",      "DeletedDevices",        "DeletedPidControllers", "DeviceRecordableUpdated",
      "Error",                  "GetDevice",             "GetDeviceLive",         "GetRecipeInput",
      "GetRecipeInputValue",    "GetRecipePrompt",       "GetSetup",              "Joined",
      "MissingLabDevice",       "RecipeStatus",          "RecordablesUpdated",    "RegisteredUser",
      "SetupRefreshed",         "UpdatedContainers",     "UpdatedPidControllers", "UpdatedUserParams",
  };
};

namespace kt_events::response {

namespace detail {
constexpr bool positions_in_order() {
  const auto& entries = kit::EnumTraits<Response>::entries;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (static_cast<std::size_t>(entries[i].value) != i) return false;
  return true;
}
static_assert(positions_in_order(), "the table above lists the kinds in position order");
}  // namespace detail

// The kind's text: its name on the wire and its display text ("get_device_live").
constexpr std::string_view as_str(Response kind) {
  return kit::EnumTraits<Response>::entries[static_cast<std::size_t>(kind)].name;
}
// The CamelCase name of the debug form ("GetDeviceLive").
constexpr std::string_view debug_name(Response kind) {
  return kit::EnumTraits<Response>::debug_names[static_cast<std::size_t>(kind)];
}
// The kind's position, 0 to 23: its index in a table filled by ResponseIter.
constexpr std::size_t position(Response kind) { return static_cast<std::size_t>(kind); }

// Every kind in position order: `for (Response r : ResponseIter{})`.
struct ResponseIter {
  struct iterator {
    std::size_t i = 0;
    constexpr Response operator*() const { return static_cast<Response>(i); }
    constexpr iterator& operator++() {
      ++i;
      return *this;
    }
    friend constexpr bool operator==(iterator, iterator) = default;
  };
  constexpr iterator begin() const { return {0}; }
  constexpr iterator end() const { return {kResponseCount}; }
};

}  // namespace kt_events::response
