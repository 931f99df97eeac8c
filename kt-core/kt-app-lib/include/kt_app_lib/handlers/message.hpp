// The input of every request handler, and the two helpers with which a handler sends a
// response to a user's browsers over the bus.
//
// Who gets what: a browser request's reply is dropped (the handler pushes what the
// browser must see with send_websocket_tx_message); a recipe process gets the handler's
// reply, or ack(request name) when there is none (see kt_events/response.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/device/user.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_events/events.hpp"
#include "kt_events/request.hpp"

namespace kt_app_lib::handlers {

// A recipe process, by the socket address of its TCP client ("127.0.0.1:40123"), and the
// recipe port it reached: both ends name its connection.
struct RecipeProcess {
  kt_events::events::SocketAddr client_address;
  kt_events::events::SocketAddr server_address{};
  friend bool operator==(const RecipeProcess&, const RecipeProcess&) = default;
};
struct Browser {
  friend bool operator==(const Browser&, const Browser&) = default;
};
using RequestOrigin = std::variant<RecipeProcess, Browser>;

// Runs a task after the handler without its caller waiting for it (posts it to the
// caller's executor).
using Spawn = std::function<void(std::function<void()>)>;

struct HandlerMessage {
  common::user::UserId user_id;                     // whose state the request acts on
  std::optional<common::user::UserId> app_user_id;  // the account, for the audit log
  kt_events::request::RequestMessage request;
  RequestOrigin origin = Browser{};
  AppState state;
  // Where a handler's follow-up tasks run; without one they run at once, before the
  // handler goes on (their results reach only the bus and the log either way).
  Spawn spawn = {};

  kt_events::request::RequestMessage copy_request() const { return request; }
  bool from_browser() const { return std::holds_alternative<Browser>(origin); }
  void detach(std::function<void()> task) const {
    if (spawn)
      spawn(std::move(task));
    else
      task();
  }
};

// [response_name, payload_json] with the payload as one JSON string. Cannot fail: the
// payload is already text.
std::string generate_websocket_tx_message(std::string_view response_name, std::string_view payload_json);

// Broadcasts TxWebSocket {user, text}; the KtEvents BusSend error when nothing listens.
std::expected<void, error::Error> send_websocket_tx_message(const common::user::UserId& user,
                                                            std::string_view response_name,
                                                            std::string_view payload_json,
                                                            const kt_events::events::Sender& tx);

}  // namespace kt_app_lib::handlers
