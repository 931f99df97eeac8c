// The request handlers a WebSocket session hands browser requests to, by request name.
// The session serves "join", "list_rooms" and "refresh_devices" itself.
#pragma once

#include <span>
#include <string_view>

#include "kt_app_lib/handlers/table.hpp"

namespace kt_ws::dispatch {

using kt_app_lib::handlers::Handler;
using kt_app_lib::handlers::HandlerResult;
// Request name -> handler. Called on the session's thread, one request at a time.
using kt_app_lib::handlers::HandlerTable;

// The names whose requests go to a handler: a name here without an entry in the table
// is answered with an error frame to the room; every other known name the session does
// not serve is logged as unimplemented.
std::span<const std::string_view> handled_requests();
bool is_handled_request(std::string_view name);

// The browser's handlers, one for each name of handled_requests().
HandlerTable available_handlers();

}  // namespace kt_ws::dispatch
