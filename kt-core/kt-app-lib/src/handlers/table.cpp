#include "kt_app_lib/handlers/table.hpp"

#include <initializer_list>
#include <string_view>

namespace kt_app_lib::handlers {

namespace {

Handler stand_in(std::string name) {
  return [name = std::move(name)](HandlerMessage) -> HandlerResult {
    return std::unexpected(error::Error::generic("Request handler not available: " + name));
  };
}

// ---- recipe run control -----------------------------------------------------------------
// Its handlers are not built yet: until they are, these names answer with the stand-in
// error (a browser gets it as an error frame, a recipe process gets no reply). Swap each
// stand-in for its handler here; nothing else in the tables names them.
void add_recipe_run_control(HandlerTable& table, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) table.emplace(std::string(name), stand_in(std::string(name)));
}

void add_browser_recipe_run_control(HandlerTable& table) {
  add_recipe_run_control(table, {"estop_recipe", "kill_recipe", "pause_recipe", "run_recipe"});
}

void add_process_recipe_run_control(HandlerTable& table) {
  add_recipe_run_control(table, {"pause_recipe", "register_process", "update_process"});
}

}  // namespace

HandlerTable browser_handlers() {
  HandlerTable t{
      {"clear_device_recordables", handle_clear_device_recordable},
      {"clear_setup", handle_clear_setup},
      {"create_connections", handle_create_connection},
      {"create_pid_controllers", handle_create_pid_controllers},
      {"delete_connections", handle_delete_connections},
      {"delete_containers", handle_delete_containers},
      {"delete_devices", handle_delete_devices},
      {"delete_pid_controllers", handle_remove_pid_controllers},
      {"device_action", handle_device_action},
      {"do_recipe_input", handle_do_recipe_input},
      {"do_recipe_prompt", handle_do_recipe_prompt},
      {"update_containers", handle_update_containers},
      {"update_pid_controllers", handle_update_pid_controllers},
      {"update_user_params", handle_update_user_params},
  };
  add_browser_recipe_run_control(t);
  return t;
}

const HandlerTable& recipe_handlers() {
  static const HandlerTable table = [] {
    HandlerTable t{
        {"add_device", handle_add_device},
        {"clear_setup", handle_clear_setup},
        {"clear_user_recordables", handle_clear_stored_user_params},
        {"create_pid_controllers", handle_create_pid_controllers},
        {"delete_pid_controllers", handle_remove_pid_controllers},
        {"device_action", handle_device_action},
        {"get_device", handle_get_device},
        {"get_device_live", handle_get_device_live},
        {"get_recipe_input", handle_get_recipe_input},
        {"get_recipe_input_value", handle_get_recipe_input_value},
        {"get_recipe_prompt", handle_get_recipe_prompt},
        {"get_setup", handle_get_setup},
        {"set_recipe_input", handle_set_recipe_input},
        {"set_recipe_prompt", handle_set_recipe_prompt},
        {"update_pid_controllers", handle_update_pid_controllers},
        {"update_user_params", handle_update_user_params},
        {"update_user_recordables", handle_update_stored_user_params},
    };
    add_process_recipe_run_control(t);
    return t;
  }();
  return table;
}

}  // namespace kt_app_lib::handlers
