/*
 * Tells which request names are handled and hands out the handler table. Nothing here compares the
 * two, so they must be kept in step by hand.
 */
#include "kt_ws/dispatch.hpp"

#include <algorithm>
#include <array>

namespace kt_ws::dispatch {

namespace {

// Keep the size equal to the number of names: a larger one would leave empty entries, and the
// empty name would count as handled.
constexpr std::array<std::string_view, 18> kHandled{
    "clear_device_recordables", "clear_setup",      "create_connections",     "create_pid_controllers",
    "delete_connections",       "delete_containers", "delete_devices",        "delete_pid_controllers",
    "device_action",            "do_recipe_input",  "do_recipe_prompt",       "estop_recipe",
    "kill_recipe",              "pause_recipe",     "run_recipe",             "update_containers",
    "update_pid_controllers",   "update_user_params",
};

}  // namespace

std::span<const std::string_view> handled_requests() { return kHandled; }

bool is_handled_request(std::string_view name) {
  return std::find(kHandled.begin(), kHandled.end(), name) != kHandled.end();
}

HandlerTable available_handlers() { return kt_app_lib::handlers::browser_handlers(); }

}  // namespace kt_ws::dispatch
