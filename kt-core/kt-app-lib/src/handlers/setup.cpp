// Setup requests: reading and clearing a user's setup, deleting its devices,
// connections and containers, creating a connection and updating containers.
#include "kt_app_lib/handlers/handlers.hpp"

#include <algorithm>
#include <map>

#include "common.hpp"
#include "kt_app_lib/setup.hpp"
#include "kt_containers/containers.hpp"

namespace kt_app_lib::handlers {

namespace {

namespace msg = kt_events::request::messages;
namespace rsp = kt_events::response;
using detail::read_request;

// Sends the result to the user's browsers as a message of its own and returns an empty response,
// so the data does not travel in the reply.
std::expected<HandlerResponse, error::Error> push(const HandlerMessage& m, rsp::Response kind, const std::string& payload) {
  if (auto sent = send_websocket_tx_message(m.user_id, rsp::as_str(kind), payload, m.state->channels().tx); !sent)
    return std::unexpected(std::move(sent.error()));
  return HandlerResponse{};
}

// Deletes each id in list order (each stamps the session), then pushes the ids exactly
// as sent with the session's stamp.
template <class Message, class Payload, class Remove>
HandlerResult delete_each(HandlerMessage& m, rsp::Response kind, Remove remove) {
  auto request = read_request<Message>(m);
  if (!request) return std::unexpected(std::move(request.error()));
  // Every id leads to a removal call, repeats included: [3, 1, 3] calls remove for 3, 1 and 3
  // again, and the payload lists the same three.
  for (const auto id : request->ids) remove(*m.state, m.user_id, id);
  // Built after the loop, because the ids are moved out here and the stamp must be the one that
  // the removals left behind.
  const Payload payload{std::move(request->ids), m.state->get_session_timestamp(m.user_id)};
  return push(m, kind, rsp::to_json(payload));
}

}  // namespace

// Answers the asker alone with the reduced SetupSmall form of the setup; nothing is pushed to
// browsers.
HandlerResult handle_get_setup(HandlerMessage m) {
  auto text = detail::response_text(
      rsp::ResponseMessage{rsp::Response::GetSetup, setup::SetupSmall(m.state->setup(m.user_id)).to_value()});
  if (!text) return std::unexpected(std::move(text.error()));
  return detail::reply(std::move(*text));
}

HandlerResult handle_clear_setup(HandlerMessage m) {
  m.state->clear_setup(m.user_id);
  return detail::reply(rsp::ack(kt_events::request::as_str(kt_events::request::Request::ClearSetup)));
}

// The lambda takes a std::uint8_t, while connections and containers use std::uint32_t. Keep it as
// wide as the ids in the message, since a silent conversion would turn 256 into 0.
HandlerResult handle_delete_devices(HandlerMessage m) {
  return delete_each<msg::DeleteDevicesMessage, rsp::DeletedDevicesPayloadMessage>(m, rsp::Response::DeletedDevices, [](AppStateInner& s, const UserId& u, std::uint8_t id) { s.delete_device(u, id); });
}

HandlerResult handle_delete_connections(HandlerMessage m) {
  return delete_each<msg::DeleteConnectionsMessage, rsp::DeletedConnectionsPayloadMessage>(
      m, rsp::Response::DeletedConnections,
      [](AppStateInner& s, const UserId& u, std::uint32_t id) { s.delete_connection(u, id); });
}

HandlerResult handle_delete_containers(HandlerMessage m) {
  return delete_each<msg::DeleteContainersMessage, rsp::DeletedContainersPayloadMessage>(
      m, rsp::Response::DeletedContainers,
      [](AppStateInner& s, const UserId& u, std::uint32_t id) { s.delete_container(u, id); });
}

HandlerResult handle_create_connection(HandlerMessage m) {
  auto request = detail::read_record<kt_types::connection::CreateConnectionMessage>(m);
  if (!request) return std::unexpected(std::move(request.error()));
  const auto connections = m.state->get_connection_list(m.user_id);
  const auto id = connections.add_connection(*request);
  kt_types::connection::CreatedConnectionPayloadMessage payload;
  {
    // The inner block ends the life of the looked-up connection before the state is asked for the
    // stamp and before anything is sent. The payload keeps its own entry under the new id.
    auto connection = connections.get(id);
    if (!connection) return HandlerResponse{};  // deleted in between
    payload.connections.emplace(id, **connection);
  }
  // Without a session stamp the payload's field keeps its default.
  if (const auto stamp = m.state->get_session_timestamp(m.user_id))
    payload.session_timestamp = static_cast<std::int64_t>(*stamp);
  return push(m, rsp::Response::CreatedConnections, payload.to_json());
}

// Applies the entries one at a time in key order, then pushes the containers' new state.
HandlerResult handle_update_containers(HandlerMessage m) {
  auto request = read_request<msg::AddContainerMessage>(m);
  if (!request) return std::unexpected(std::move(request.error()));
  // Anything but a JSON object is refused here, before a container is touched.
  if (!request->containers.is_object())
    return std::unexpected(error::Error(kt_types::container::error::Error::invalid_update_data()));
  // As a JSON map: ascending keys, the last of a repeated key.
  std::map<std::string_view, const kit::Value*> entries;
  // {"b": 1, "a": 2, "b": 3} becomes a: 2, b: 3. Keys and values are borrowed from the request,
  // which must stay unchanged until the loop below is done.
  for (const auto& [key, value] : request->containers.as_object()) entries[key] = &value;
  const auto containers = m.state->get_container_list(m.user_id);
  // The key only sets the order; the value alone goes to json_to_update_data. The first failure
  // ends the request: entries before it stay applied, and no update is pushed.
  for (const auto& [key, value] : entries)
    if (auto applied = kt_containers::json_to_update_data(*value, containers); !applied)
      return std::unexpected(error::Error(std::move(applied.error())));
  // Built from the container list after the updates, not from the request's entries.
  return push(m, rsp::Response::UpdatedContainers, kt_types::container::UpdatedContainersPayload{containers}.to_json());
}

}  // namespace kt_app_lib::handlers
