// The request handlers a WebSocket session hands browser requests to, by request name.
// The session serves "join", "list_rooms" and "refresh_devices" itself.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kt_app_lib/error.hpp"
#include "kt_app_lib/handlers/message.hpp"
#include "kt_app_lib/handlers/response.hpp"

namespace kt_ws::dispatch {

using HandlerResult = std::expected<kt_app_lib::handlers::HandlerResponse, kt_app_lib::error::Error>;
using Handler = std::function<HandlerResult(kt_app_lib::handlers::HandlerMessage)>;
// Request name -> handler. Called on the session's thread, one request at a time.
using HandlerTable = std::unordered_map<std::string, Handler>;

// The names whose requests go to a handler: a name here without an entry in the table
// is answered with an error frame to the room; every other known name the session does
// not serve is logged as unimplemented.
std::span<const std::string_view> handled_requests();
bool is_handled_request(std::string_view name);

// The handlers the application has so far.
HandlerTable available_handlers();

}  // namespace kt_ws::dispatch
