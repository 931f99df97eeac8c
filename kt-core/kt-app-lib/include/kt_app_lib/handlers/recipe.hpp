// The recipe-control handlers: a browser's run, pause, e-stop and kill of the user's
// recipe (a recipe process may pause itself too), and a recipe process's registration
// of its process id and report of its status.
//
// What the recipe processes hear: a browser's request is passed on to every recipe
// process of the user that registered for "recipe_status", as
// ["recipe_status","\"<request name>\""], without a client address; a recipe process's
// own request is never echoed back to it.
#pragma once

#include <expected>
#include <string_view>

#include "kt_app_lib/error.hpp"
#include "kt_app_lib/handlers/message.hpp"
#include "kt_app_lib/handlers/response.hpp"

namespace kt_app_lib::handlers {

// The recipe-status notice of `request_name` for the user's recipe processes; nothing
// for a request that came from a recipe process. The bus error when nothing listens.
std::expected<void, error::Error> handle_emit_recipe_status_to_tcp_client(const common::user::UserId& user,
                                                                          const RequestOrigin& origin,
                                                                          const AppState& state,
                                                                          std::string_view request_name);

// "run_recipe" {force, device_ids}: resumes the recipe. An e-stopped recipe first needs
// the browser's confirmation (without `force` the browsers get the devices' e-resume
// questions as "recipe_status" and nothing resumes); with `force` the devices' e-resume
// actions go out, then the empty "recipe_status", then the notice and the resume.
std::expected<HandlerResponse, error::Error> handle_run_recipe(HandlerMessage m);
// "pause_recipe": stops the process; replies ["pause_recipe","ack"].
std::expected<HandlerResponse, error::Error> handle_pause_recipe(HandlerMessage m);
// "estop_recipe": stops the process and e-stops every device of the user (Estop is
// broadcast before and after the notice).
std::expected<HandlerResponse, error::Error> handle_estop_recipe(HandlerMessage m);
// "kill_recipe": kills the process and resets the setup for a new run.
std::expected<HandlerResponse, error::Error> handle_kill_recipe(HandlerMessage m);
// "register_process" {pid}: the recipe process's id becomes the recorded one. Accepted
// only for the recorded process itself or a process that holds the registering
// connection; otherwise a Generic error (logged by the device service, no reply).
// Replies ["register_process","ack"].
std::expected<HandlerResponse, error::Error> handle_register_process(HandlerMessage m);
// "update_process" {status}: an exact status text is stored, any other text ignored;
// replies ["update_process","ack"] either way.
std::expected<HandlerResponse, error::Error> handle_update_process_status(HandlerMessage m);

}  // namespace kt_app_lib::handlers
