/*
 * Turns the text of one recipe request into at most one TxTcpSocket event on the bus. The result
 * starts as an empty success, which a table handler may replace, so paths that run no handler fall
 * through to the acknowledgement.
 */
#include "src/device_hal/recipe_requests.hpp"

#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kt_app_lib/handlers/table.hpp"
#include "kt_events/request.hpp"
#include "kt_events/response.hpp"
#include "src/log_targets.hpp"

namespace kt_bg::device_hal {

namespace {

namespace ev = kt_events::events;

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kSpace);
  // Blank text has to leave here, since substr throws when its start is npos. For " {}\n" first is
  // 1 and the last match 2, giving length 2.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

void serve_recipe_request(const kt_app_lib::AppState& state, const ev::Sender& bus, const ev::RxTcpSocketMessage& message,
                          const ev::SocketAddr& recipe_port, kt_app_lib::handlers::Spawn spawn) {
  auto request = kt_events::request::RequestMessage::from_json_or_default(trim(message.data));
  // Copied because the request is moved into the handler message, while the acknowledgement still
  // needs the name afterwards.
  const std::string name = request.request;
  kt_app_lib::handlers::HandlerResult result = kt_app_lib::handlers::HandlerResponse{};
  if (auto kind = kt_events::request::try_from(name); !kind) {
    kit::log::error(kTarget, "DeviceHal: GlobalEvent::RxTcpSocket error for msg {}: {}",
                    kit::log::clip(kit::debug(message)), kit::log::clip(kit::debug(kind.error())));
  } else {
    const auto& table = kt_app_lib::handlers::recipe_handlers();
    if (auto handler = table.find(name); handler != table.end())
      result = handler->second(kt_app_lib::handlers::HandlerMessage{
          message.user_id, std::nullopt, std::move(request), kt_app_lib::handlers::RecipeProcess{message.client_address, recipe_port},
          state, std::move(spawn)});
  }
  if (!result) {
    kit::log::error(kTarget, "{}", kit::log::clip(result.error().debug()));
    return;
  }
  // An empty reply string still counts as a reply; just an absent one becomes the acknowledgement.
  std::string text = result->reply ? std::move(*result->reply) : kt_events::response::ack(name);
  if (auto sent = bus.send(ev::TxTcpSocket{{message.client_address, message.user_id, std::nullopt, std::move(text)}});
      !sent)
    kit::log::error(kTarget, "{}", kit::debug(sent.error()));
}

}  // namespace kt_bg::device_hal
