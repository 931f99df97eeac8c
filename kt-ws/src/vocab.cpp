/*
 * Turns wire text into checked values: a request's name into its position in a fixed table, and a
 * JSON string into a user ID. Neither conversion keeps state, and each reports bad input through
 * its return value.
 */
#include "kt_ws/vocab.hpp"

#include <algorithm>
#include <array>

namespace kt_ws::vocab {

namespace {

// In their declaration order; the position is the request's index.
constexpr std::array<std::string_view, 55> kRequestNames{
    "add_device",          "clear_device_recordables", "clear_setup",           "clear_user_recordables",
    "connect",             "create_connections",       "create_containers",     "create_insert",
    "create_pid_controllers", "delete_connection",     "delete_connections",    "delete_containers",
    "delete_devices",      "delete_inserts",           "delete_pid_controllers", "device_action",
    "disconnect",          "do_recipe_input",          "do_recipe_prompt",      "estop_recipe",
    "get_connections",     "get_device",               "get_device_live",       "get_devices_inserts",
    "get_recipe_input",    "get_recipe_input_value",   "get_recipe_is_active",  "get_recipe_prompt",
    "get_recipe_status",   "get_recipe_stdout",        "get_setup",             "get_setup_is_loading",
    "get_stored_user_params", "join",                  "kill_recipe",           "leave",
    "list_rooms",          "missing_lab_device",       "none",                  "pause_recipe",
    "refresh_devices",     "refresh_setup",            "register_process",      "reset_action_queue",
    "run_recipe",          "set_recipe_input",         "set_recipe_prompt",     "update_connections",
    "update_containers",   "update_insert",            "update_pid_controllers", "update_process",
    "update_sandbox_data", "update_user_params",       "update_user_recordables",
};

}  // namespace

// Scans the table for an exact match, so case and spaces count and an unknown name gives nullopt.
// The result is the position itself: a name inserted before "join" would move it from 33 to 34,
// along with every name after it. The array's size must equal the number of names, since a spare
// slot would be an empty name that "" matches.
std::optional<std::size_t> request_index(std::string_view name) {
  const auto it = std::find(kRequestNames.begin(), kRequestNames.end(), name);
  if (it == kRequestNames.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kRequestNames.begin());
}

}  // namespace kt_ws::vocab

kit::Status kit::Codec<kt_ws::vocab::UserIdText>::read(const Value& v, kt_ws::vocab::UserIdText& out) {
  // The number 5 is refused here, while the string "5" goes on to the parser.
  if (!v.is_string()) return std::unexpected(kit::invalid_type(v, "user ID as a string"));
  auto parsed = common::user::UserId::parse(v.as_string());
  if (!parsed) return std::unexpected(kit::custom("InvalidUserId"));
  // Written only on success, so a refused value leaves `out` as it was.
  out.id = *parsed;
  return {};
}
