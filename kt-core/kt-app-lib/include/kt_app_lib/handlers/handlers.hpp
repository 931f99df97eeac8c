// The request handlers that browsers (over the WebSocket) and recipe processes (over
// the TCP socket server) reach by request name; see table.hpp for who reaches which.
//
// Every handler reads its payload before it changes anything, so a payload of the wrong
// form is a Json error with nothing changed. A handler that pushes to the user's
// browsers does so itself (send_websocket_tx_message); its reply, when it has one, is
// for a recipe process. Handlers hold no lock across a bus send.
#pragma once

#include <expected>

#include "kt_app_lib/error.hpp"
#include "kt_app_lib/handlers/message.hpp"
#include "kt_app_lib/handlers/response.hpp"

namespace kt_app_lib::handlers {

using HandlerResult = std::expected<HandlerResponse, error::Error>;

// ---- devices (devices.cpp) ----
// "add_device" from a recipe process: the device is in the user's list before the ack.
HandlerResult handle_add_device(HandlerMessage m);
// The action goes to its device; the interface messages go on the bus in order, then
// the reply ack. A device that asks for it has its JSON pushed ("get_device") by a
// detached task. No usable "device_id": an empty response.
HandlerResult handle_device_action(HandlerMessage m);
// The reply "get_device" with {"device": ...}, or none when the id is not in the list.
HandlerResult handle_get_device(HandlerMessage m);
// The reply "get_device_live", or none when the id is not in the list.
HandlerResult handle_get_device_live(HandlerMessage m);
// Broadcasts ClearDeviceRecordables for the housekeeping worker.
HandlerResult handle_clear_device_recordable(HandlerMessage m);

// ---- setup, connections, containers (setup.cpp) ----
HandlerResult handle_get_setup(HandlerMessage m);
HandlerResult handle_clear_setup(HandlerMessage m);
// Each id in list order stamps the session; the push echoes the ids as sent.
HandlerResult handle_delete_devices(HandlerMessage m);
HandlerResult handle_delete_connections(HandlerMessage m);
HandlerResult handle_delete_containers(HandlerMessage m);
// Neither stamps the session.
HandlerResult handle_create_connection(HandlerMessage m);
// Entries in ascending key order; the first refused one ends it, earlier ones stay.
HandlerResult handle_update_containers(HandlerMessage m);

// ---- recipe prompts and inputs (prompts.cpp) ----
HandlerResult handle_set_recipe_prompt(HandlerMessage m);
HandlerResult handle_get_recipe_prompt(HandlerMessage m);
HandlerResult handle_do_recipe_prompt(HandlerMessage m);
HandlerResult handle_set_recipe_input(HandlerMessage m);
HandlerResult handle_get_recipe_input(HandlerMessage m);
// Reads the answer and clears the input in one step: {"value": ...}, null without one.
HandlerResult handle_get_recipe_input_value(HandlerMessage m);
HandlerResult handle_do_recipe_input(HandlerMessage m);

// ---- PID controllers (pid.cpp) ----
// The user's browsers get the response; a browser's reply is ack of the response name,
// a recipe process gets the response as a TxTcpSocket and then the ack of its request.
HandlerResult handle_create_pid_controllers(HandlerMessage m);
HandlerResult handle_update_pid_controllers(HandlerMessage m);
HandlerResult handle_remove_pid_controllers(HandlerMessage m);

// ---- user parameters (params.cpp) ----
// Stores the parameters and tells the user's recipe processes ("updated_user_params").
HandlerResult handle_update_user_params(HandlerMessage m);
// Stamps every parameter with one current time and broadcasts UserRecordableUpdated.
HandlerResult handle_update_stored_user_params(HandlerMessage m);
// Broadcasts ClearUserRecordables; a detached task tells the browsers.
HandlerResult handle_clear_stored_user_params(HandlerMessage m);

}  // namespace kt_app_lib::handlers
