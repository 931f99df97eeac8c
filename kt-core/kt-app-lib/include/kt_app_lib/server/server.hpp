// The HTTP server operation run by the HTTP server thread.
#pragma once

#include "kt_app_lib/server/shutdown.hpp"
#include "kt_app_lib/state.hpp"

namespace kt_app_lib::server::server {

class Server {
 public:
  // Serves until stopped through `shutdown`; registers its stop handle once bound.
  // The routes arrive with the HTTP server; until then there is nothing to serve and
  // the operation returns at once, registering nothing.
  static void run(AppState state, ServerShutdownHandle shutdown);
};

}  // namespace kt_app_lib::server::server
