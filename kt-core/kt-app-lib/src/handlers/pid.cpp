// PID controller requests, from a browser or a recipe process.
#include "kt_app_lib/handlers/handlers.hpp"

#include "common.hpp"
#include "kt_types/pid.hpp"

namespace kt_app_lib::handlers {

namespace {

namespace ev = kt_events::events;
namespace rsp = kt_events::response;
namespace pid = kt_types::pid;

// Sends the response to the user's browsers; then a browser's reply is ack of the
// response name, while a recipe process gets the response itself, its payload text
// wrapped once more as a JSON string, and then (from the dispatcher) ack of its request.
HandlerResult answer(const HandlerMessage& m, rsp::Response kind, const std::string& payload) {
  const ev::Sender tx = m.state->channels().tx;
  if (auto sent = send_websocket_tx_message(m.user_id, rsp::as_str(kind), payload, tx); !sent)
    return std::unexpected(std::move(sent.error()));
  const auto* process = std::get_if<RecipeProcess>(&m.origin);
  if (!process) return detail::reply(rsp::ack(rsp::as_str(kind)));
  auto text = detail::response_text(rsp::ResponseMessage{kind, kit::Value(payload)});
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto sent = detail::send(tx, ev::TxTcpSocket{{process->client_address, m.user_id, kind, std::move(*text)}}); !sent)
    return std::unexpected(std::move(sent.error()));
  return HandlerResponse{};
}

HandlerResult answer_controllers(const HandlerMessage& m, rsp::Response kind,
                                 std::map<pid::ControllerId, pid::Controller> controllers) {
  auto value = pid::CreatedPidControllersMessage{std::move(controllers)}.to_value();
  if (!value) return std::unexpected(detail::json_error(std::move(value.error())));
  return answer(m, kind, value->dump_ordered());
}

}  // namespace

HandlerResult handle_create_pid_controllers(HandlerMessage m) {
  auto request = detail::read_record<pid::messages::CreatePidControllersMessage>(m);
  if (!request) return std::unexpected(std::move(request.error()));
  const auto devices = m.state->get_device_list(m.user_id);
  auto created = m.state->get_pid_controller_list(m.user_id).insert_from_create_message(devices, std::move(*request));
  if (!created) return std::unexpected(error::Error(std::move(created.error())));
  return answer_controllers(m, rsp::Response::CreatedPidControllers, std::move(*created));
}

HandlerResult handle_update_pid_controllers(HandlerMessage m) {
  auto request = detail::read_record<pid::messages::UpdatePidControllersMessage>(m);
  if (!request) return std::unexpected(std::move(request.error()));
  auto updated = m.state->get_pid_controller_list(m.user_id).update_from_create_message(std::move(*request));
  return answer_controllers(m, rsp::Response::UpdatedPidControllers, std::move(updated));
}

HandlerResult handle_remove_pid_controllers(HandlerMessage m) {
  auto request = detail::read_record<pid::messages::DeleteControllersMessage>(m);
  if (!request) return std::unexpected(std::move(request.error()));
  auto removed = m.state->get_pid_controller_list(m.user_id).remove_from_delete_message(std::move(*request));
  return answer(m, rsp::Response::DeletedPidControllers, kit::to_json(pid::messages::DeletedControllersMessage{std::move(removed)}));
}

}  // namespace kt_app_lib::handlers
