#include "kt_app_lib/handlers/missing_device.hpp"

#include "kit/value.hpp"
#include "kt_app_lib/handlers/message.hpp"

namespace kt_app_lib::handlers {

std::expected<HandlerResponse, error::Error> handle_missing_lab_device(std::uint8_t device_id, const AppState& state) {
  const auto lab = common::user::UserId::lab();
  kit::Object payload;
  payload.emplace_back("device_id", kit::Value(static_cast<unsigned>(device_id)));
  payload.emplace_back("user_id", kit::Value(lab.to_string()));
  if (auto sent = send_websocket_tx_message(lab, "missing_lab_device", kit::Value(std::move(payload)).dump_ordered(),
                                            state->channels().tx);
      !sent)
    return std::unexpected(std::move(sent.error()));
  return HandlerResponse{};
}

}  // namespace kt_app_lib::handlers
