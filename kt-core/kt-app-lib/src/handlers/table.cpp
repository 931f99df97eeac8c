/*
 * Maps request names to the functions that handle them, with one table for browsers and one for
 * recipe processes. Which table holds a name decides who can ask for it, so a new request must be
 * entered for each side that needs it. Names found in both tables lead to the same function, which
 * looks at the message's origin where the two need different treatment. Keys are plain text and
 * must match the names that clients send.
 */
#include "kt_app_lib/handlers/table.hpp"

#include "kt_app_lib/handlers/recipe.hpp"

namespace kt_app_lib::handlers {

// Builds a new table on each call, so the caller owns its copy. Running, stopping and killing a
// recipe are entered only here, as are the answers to prompts and inputs.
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
      {"estop_recipe", handle_estop_recipe},
      {"kill_recipe", handle_kill_recipe},
      {"pause_recipe", handle_pause_recipe},
      {"run_recipe", handle_run_recipe},
      {"update_containers", handle_update_containers},
      {"update_pid_controllers", handle_update_pid_controllers},
      {"update_user_params", handle_update_user_params},
  };
  return t;
}

const HandlerTable& recipe_handlers() {
  // Built on the first call, which the language guards against concurrent callers, and then shared
  // unchanged, so the returned reference stays valid until the program ends.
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
        {"pause_recipe", handle_pause_recipe},
        {"register_process", handle_register_process},
        {"set_recipe_input", handle_set_recipe_input},
        {"set_recipe_prompt", handle_set_recipe_prompt},
        {"update_pid_controllers", handle_update_pid_controllers},
        {"update_process", handle_update_process_status},
        {"update_user_params", handle_update_user_params},
        {"update_user_recordables", handle_update_stored_user_params},
    };
    return t;
  }();
  return table;
}

}  // namespace kt_app_lib::handlers
