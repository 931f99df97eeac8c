// The request handlers by name, one table per origin. A browser's WebSocket session and
// the device service's recipe-request dispatch look a request's name up here.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "kt_app_lib/handlers/handlers.hpp"

namespace kt_app_lib::handlers {

using Handler = std::function<HandlerResult(HandlerMessage)>;
using HandlerTable = std::unordered_map<std::string, Handler>;

// The 18 names a browser's requests are served under.
HandlerTable browser_handlers();
// The 20 names served for recipe processes; any other name is acknowledged without
// effect. Built once.
const HandlerTable& recipe_handlers();

}  // namespace kt_app_lib::handlers
