// The input of every request handler, and the two helpers with which a handler sends a
// response to a user's browsers over the bus.
//
// Who gets what: a browser request's reply is dropped (the handler pushes what the
// browser must see with send_websocket_tx_message); a recipe process gets the handler's
// reply, or ack(request name) when there is none (see kt_events/response.hpp).
#pragma once

#include <cstdint>
#include <expected>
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

// A recipe process, by the socket address of its TCP client ("127.0.0.1:40123").
struct RecipeProcess {
  std::string client_address;
  friend bool operator==(const RecipeProcess&, const RecipeProcess&) = default;
};
struct Browser {
  friend bool operator==(const Browser&, const Browser&) = default;
};
using RequestOrigin = std::variant<RecipeProcess, Browser>;

struct HandlerMessage {
  common::user::UserId user_id;                     // whose state the request acts on
  std::optional<common::user::UserId> app_user_id;  // the account, for the audit log
  kt_events::request::RequestMessage request;
  RequestOrigin origin = Browser{};
  AppState state;

  kt_events::request::RequestMessage copy_request() const { return request; }
  bool from_browser() const { return std::holds_alternative<Browser>(origin); }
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
