// The WebSocket server: browsers connect on "/ws/" with the HTTP server's session
// cookie, join the room of the lab or of a user's sandbox, receive that room's live
// state and recorded values, and send requests that the request handlers serve.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "kt_app_lib/server/shutdown.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_ws/access.hpp"
#include "kt_ws/dispatch.hpp"

namespace kt_ws::server {

// Origin header (absent: none), Host header -> accepted.
using OriginCheck = std::function<bool(std::optional<std::string_view>, std::string_view)>;

// What the process hands the server besides the state.
struct Options {
  // Reads the HTTP server's session cookie; NoSessions (nobody gets in) when unset.
  std::shared_ptr<const access::SessionResolver> sessions;
  // The cross-origin rule; when unset, access::HttpPages of the settings' HTTP address
  // and port.
  OriginCheck origin_allowed;
  dispatch::HandlerTable handlers = dispatch::available_handlers();
  // Called once bound, on the server's thread, with the port (tests bind port 0).
  std::function<void(std::uint16_t)> on_listening;
};

class Server {
 public:
  // Serves on the settings' WebSocket address until stopped through `shutdown`, with
  // one I/O thread per processor; registers its stop handle once bound. Returns at once,
  // logging why, when the database cannot be opened or the address cannot be bound.
  static void run(kt_app_lib::AppState state, kt_app_lib::server::ServerShutdownHandle shutdown,
                  Options options);
  // The same without the cookie session: every upgrade is refused.
  static void run(kt_app_lib::AppState state, kt_app_lib::server::ServerShutdownHandle shutdown);
};

}  // namespace kt_ws::server
