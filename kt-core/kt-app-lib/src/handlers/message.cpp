/*
 * Builds the reply text for a named response from a payload that is already JSON, and puts it on
 * the event bus as a TxWebSocket event for one user.
 */
#include "kt_app_lib/handlers/message.hpp"

#include "kt_events/error.hpp"
#include "kt_events/response.hpp"

namespace kt_app_lib::handlers {

std::string generate_websocket_tx_message(std::string_view response_name, std::string_view payload_json) {
  return kt_events::response::reply_text(response_name, payload_json);
}

std::expected<void, error::Error> send_websocket_tx_message(const common::user::UserId& user,
                                                            std::string_view response_name,
                                                            std::string_view payload_json,
                                                            const kt_events::events::Sender& tx) {
  kt_events::events::GlobalEvent event =
      kt_events::events::TxWebSocket{{user, generate_websocket_tx_message(response_name, payload_json)}};
  // A failed send is wrapped twice: as the BusSend case of the kt_events error, and that inside
  // the application error.
  if (auto sent = tx.send(std::move(event)); !sent)
    return std::unexpected(error::Error(kt_events::error::Error(kit::Case<"BusSend", kt_events::events::SendError>{
        std::move(sent.error())})));
  return {};
}

}  // namespace kt_app_lib::handlers
