/*
 * Carries out the requests that pause, stop, resume or kill a user's recipe, and those by which a
 * recipe process registers itself and reports its status. Handlers with a payload decode it first,
 * then change the user's state through AppState and put events for devices, browsers and TCP
 * clients on the shared channel. A failed send ends the handler with an error, so the order of
 * sends decides what has already gone out by then. Resuming after an emergency stop takes two
 * requests when the first comes without `force`.
 */
#include "kt_app_lib/handlers/recipe.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/serde.hpp"
#include "kt_devices/dispatch.hpp"
#include "kt_events/error.hpp"
#include "kt_events/response.hpp"
#include "kt_types/recipe_status.hpp"
#include "kt_util/network/socket_owner.hpp"
#include "common.hpp"

namespace kt_app_lib::handlers {

namespace {

namespace ev = kt_events::events;
using kt_events::request::Request;
using kt_events::response::Response;

// Puts one event on the channel and converts a failed send into the error type that the handlers
// return.
std::expected<void, error::Error> broadcast(const ev::Sender& tx, ev::GlobalEvent event) {
  if (auto sent = tx.send(std::move(event)); !sent) return std::unexpected(detail::bus_error(std::move(sent.error())));
  return {};
}

// Turns the payload text into T. The handlers call this before they change anything, so a payload
// that cannot be read has no effect.
template <class T>
std::expected<T, error::Error> read(const HandlerMessage& m) {
  auto payload = kt_events::request::read_payload<T>(m.request.payload);
  if (!payload) return std::unexpected(error::Error(std::move(payload.error())));
  return std::move(*payload);
}

std::string request_name(Request r) { return std::string(kt_events::request::as_str(r)); }

}  // namespace

// Tells TCP clients of the user that a status request was made, unless a recipe process made it.
// The notice is a RecipeStatus reply whose payload is the request's name as a JSON string, quotes
// included.
std::expected<void, error::Error> handle_emit_recipe_status_to_tcp_client(const common::user::UserId& user,
                                                                          const RequestOrigin& origin,
                                                                          const AppState& state,
                                                                          std::string_view request_name) {
  if (std::holds_alternative<RecipeProcess>(origin)) return {};
  const auto text = kt_events::response::reply_text(kt_events::response::as_str(Response::RecipeStatus),
                                                    kit::Value(request_name).dump());
  // The empty first field names no client address, so the notice is not tied to one connection.
  return broadcast(state->channels().tx, ev::TxTcpSocket{{std::nullopt, user, Response::RecipeStatus, text}});
}

std::expected<HandlerResponse, error::Error> handle_pause_recipe(HandlerMessage m) {
  const auto name = request_name(Request::PauseRecipe);
  auto response = m.state->pause_recipe(m.app_user_id, m.user_id);
  if (auto sent = handle_emit_recipe_status_to_tcp_client(m.user_id, m.origin, m.state, name); !sent)
    return std::unexpected(std::move(sent.error()));
  // Only the reply is set; everything else that pause_recipe put into the response is passed on
  // unchanged.
  response.reply = kt_events::response::ack(name);
  return response;
}

std::expected<HandlerResponse, error::Error> handle_estop_recipe(HandlerMessage m) {
  const auto tx = m.state->channels().tx;
  // The recipe's state changes before the first stop goes out to the devices, and the TCP notice
  // follows that stop.
  auto response = m.state->estop_recipe(m.app_user_id, m.user_id);
  const ev::EstopMessage estop{m.user_id, std::nullopt};
  if (auto sent = broadcast(tx, ev::Estop{estop}); !sent) return std::unexpected(std::move(sent.error()));
  if (auto sent = handle_emit_recipe_status_to_tcp_client(m.user_id, m.origin, m.state, request_name(Request::EstopRecipe));
      !sent)
    return std::unexpected(std::move(sent.error()));
  // Again after the notice: a device that was still taking a command from the recipe
  // when the first stop arrived is stopped too.
  if (auto sent = broadcast(tx, ev::Estop{estop}); !sent) return std::unexpected(std::move(sent.error()));
  return response;
}

// Hands over to the state alone: no TCP notice and no device stop is sent from here.
std::expected<HandlerResponse, error::Error> handle_kill_recipe(HandlerMessage m) {
  return m.state->kill_recipe(m.app_user_id, m.user_id);
}

std::expected<HandlerResponse, error::Error> handle_run_recipe(HandlerMessage m) {
  auto message = read<kt_events::request::messages::RunRecipeMessage>(m);
  if (!message) return std::unexpected(std::move(message.error()));
  const auto tx = m.state->channels().tx;
  // Read once at the start. The same value decides whether devices need resuming and is handed to
  // resume_recipe at the end, so both act on one view of the status.
  const auto status = m.state->setup(m.user_id).recipe().get_status();
  const auto recipe_status = kt_events::response::as_str(Response::RecipeStatus);

  if (status == kt_types::recipe::RecipeStatus::Estopped) {
    const auto devices = m.state->get_device_list(m.user_id);
    if (!message->force.value_or(false)) {
      // The browser asks the user which stopped channels resume, then sends "run_recipe"
      // again with `force`.
      if (auto sent = send_websocket_tx_message(m.user_id, recipe_status, kit::to_json(devices.get_eresume_messages()), tx);
          !sent)
        return std::unexpected(std::move(sent.error()));
      // Returns before resume_recipe, so this request resumes neither the devices nor the recipe.
      return HandlerResponse{};
    }
    // Stays empty when the request has no device_ids, which execute_eresume can tell from a map
    // that is present but has no entries. With device_ids {3: [0, 2]}, the selection for device 3
    // is built from 0 and 2.
    std::optional<kt_types::device::ResumeSelections> selection;
    if (message->device_ids) {
      selection.emplace();
      for (const auto& [id, choices] : *message->device_ids)
        (*selection)[id] = kt_types::device::ResumeSelection(choices.begin(), choices.end());
    }
    // Every action is converted before anything is sent: a failure sends nothing.
    std::vector<common::interface::InterfaceMessage> out;
    for (const auto& action : devices.execute_eresume(selection)) {
      auto dispatched = kt_devices::json_to_interface_message(action, devices);
      if (!dispatched) return std::unexpected(error::Error(std::move(dispatched.error())));
      // An action may translate to no message at all; it is skipped and does not count as a
      // failure.
      if (!*dispatched || !(*dispatched)->response.messages) continue;
      for (auto& msg : *(*dispatched)->response.messages) out.push_back(std::move(msg));
    }
    for (auto& msg : out)
      if (auto sent = broadcast(tx, ev::SendInterfaceData{std::move(msg)}); !sent)
        return std::unexpected(std::move(sent.error()));
    // Sent once the resume messages are on the channel. The payload is a default one, in contrast
    // to the list of questions sent when `force` is missing.
    if (auto sent = send_websocket_tx_message(m.user_id, recipe_status, kit::to_json(kt_types::recipe::RecipeStatusPayload{}), tx);
        !sent)
      return std::unexpected(std::move(sent.error()));
  }

  // Goes out for every status that gets this far, and before the recipe itself is resumed.
  if (auto sent = handle_emit_recipe_status_to_tcp_client(m.user_id, m.origin, m.state, request_name(Request::RunRecipe));
      !sent)
    return std::unexpected(std::move(sent.error()));
  return m.state->resume_recipe(m.app_user_id, m.user_id, status);
}

std::expected<HandlerResponse, error::Error> handle_register_process(HandlerMessage m) {
  auto message = read<kt_events::request::messages::RegisterProcessMessage>(m);
  if (!message) return std::unexpected(std::move(message.error()));
  // Only the process at the client end of the asking connection may name itself; a
  // browser has no such connection.
  const auto* process = std::get_if<RecipeProcess>(&m.origin);
  // Handed to register_recipe_process as its ownership test. It captures locals by reference, so
  // it must not be kept beyond that call.
  const auto owns_connection = [&](std::uint32_t pid) {
    // The tests run left to right: without a process there is no address to read, and a pid above
    // 2147483647 would not fit the signed type it is cast to.
    return process && pid <= 0x7FFFFFFFu &&
           kt_util::network::process_owns_connection(
               static_cast<std::int32_t>(pid), {process->client_address.ip, process->client_address.port},
               {process->server_address.ip, process->server_address.port});
  };
  if (auto registered = m.state->register_recipe_process(m.user_id, message->pid, owns_connection); !registered)
    return std::unexpected(std::move(registered.error()));
  HandlerResponse response;
  response.reply = kt_events::response::ack(kt_events::request::as_str(Request::RegisterProcess));
  return response;
}

std::expected<HandlerResponse, error::Error> handle_update_process_status(HandlerMessage m) {
  auto message = read<kt_events::request::messages::UpdateProcessStatusMessage>(m);
  if (!message) return std::unexpected(std::move(message.error()));
  m.state->setup(m.user_id).recipe().update_status(message->status);  // another text: ignored
  HandlerResponse response;
  response.reply = kt_events::response::ack(kt_events::request::as_str(Request::UpdateProcess));
  return response;
}

}  // namespace kt_app_lib::handlers
