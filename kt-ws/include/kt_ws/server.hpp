// The WebSocket server operation run by the WebSocket server thread.
#pragma once

#include "kt_app_lib/server/shutdown.hpp"
#include "kt_app_lib/state.hpp"

namespace kt_ws::server {

class Server {
 public:
  // Serves until stopped through `shutdown`; registers its stop handle once bound.
  // The rooms and sessions arrive with the WebSocket server; until then the operation
  // returns at once, registering nothing.
  static void run(kt_app_lib::AppState state, kt_app_lib::server::ServerShutdownHandle shutdown);
};

}  // namespace kt_ws::server
