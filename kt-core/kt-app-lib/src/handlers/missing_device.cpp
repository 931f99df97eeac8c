/*
 * Announces a missing lab device by sending a MissingLabDevice message on the event bus, addressed
 * to the lab user.
 */
#include "kt_app_lib/handlers/missing_device.hpp"

#include "kt_events/response.hpp"
#include "kt_app_lib/handlers/message.hpp"

namespace kt_app_lib::handlers {

std::expected<HandlerResponse, error::Error> handle_missing_lab_device(std::uint8_t device_id, const AppState& state) {
  const auto lab = common::user::UserId::lab();
  const auto payload = kt_events::response::messages::to_json(
      kt_events::response::messages::MissingLabDevicePayloadMessage{device_id, lab});
  if (auto sent = send_websocket_tx_message(lab, kt_events::response::as_str(kt_events::response::Response::MissingLabDevice),
                                            payload, state->channels().tx);
      !sent)
    return std::unexpected(std::move(sent.error()));
  // The notice has already gone out through the bus, so the response carries no reply; only a
  // failed send is an error.
  return HandlerResponse{};
}

}  // namespace kt_app_lib::handlers
