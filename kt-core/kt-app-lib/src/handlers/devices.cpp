// Device requests: adding a device for a recipe process, device actions, reading a
// device's JSON or live values, and clearing its recorded values.
#include "kt_app_lib/handlers/handlers.hpp"

#include "kit/log.hpp"
#include "kt_devices/dispatch.hpp"
#include "common.hpp"

namespace kt_app_lib::handlers {

namespace {

namespace ev = kt_events::events;
namespace rsp = kt_events::response;
using detail::bus_error;
using detail::read_request;

constexpr std::string_view kDevicesTarget = "kt_app_lib::handlers::devices";

// Pushes the device's JSON to its user's browsers. The device is held exclusively from
// the look-up until the push is on the bus, so the browsers never see an older JSON
// after a newer one.
void push_device(const UserId& user, const kt_types::device::DeviceList& devices, const ev::Sender& tx,
                 std::uint8_t id) {
  // The device may be gone by the time a detached push runs. Then there is nothing to show, and
  // the push ends without a message.
  auto device = devices.get_mut(id);
  if (!device) return;
  auto text = rsp::reply_text(rsp::ResponseMessage{rsp::Response::GetDevice, kt_types::device::device_obj_value(*device)});
  if (!text) return;
  if (auto sent = tx.send(ev::TxWebSocket{{user, std::move(*text)}}); !sent)
    kit::log::info(kDevicesTarget, "{}", kit::debug(sent.error()));
}

}  // namespace

// The acknowledgement is sent only after the device has been added. The settings and the user id
// come from the server's side of the message, not from the payload.
HandlerResult handle_add_device(HandlerMessage m) {
  auto request = read_request<kt_events::request::messages::AddDeviceMessage>(m);
  if (!request) return std::unexpected(std::move(request.error()));
  const auto add = kt_events::request::to_add_device_message(*request, m.user_id, m.state->settings());
  if (auto id = m.state->setup(m.user_id).add_device(add); !id) return std::unexpected(error::Error(std::move(id.error())));
  return detail::reply(rsp::ack(kt_events::request::as_str(kt_events::request::Request::AddDevice)));
}

HandlerResult handle_device_action(HandlerMessage m) {
  auto devices = m.state->get_device_list(m.user_id);
  // Three results are possible: an error, which is returned; an empty optional, which gives a
  // response without a reply; or the interface response together with the device's id.
  auto dispatched = kt_devices::json_to_interface_message(m.request.payload, devices);
  if (!dispatched) return std::unexpected(error::Error(std::move(dispatched.error())));
  if (!*dispatched) return HandlerResponse{};
  auto& [response, device_id] = **dispatched;
  const ev::Sender tx = m.state->channels().tx;
  // The push needs the device exclusively, so it runs detached and the reply does not wait for it.
  // It captures its own copies, since m and the local variables may be gone when it runs.
  if (response.publish_device)
    m.detach([user = m.user_id, devices, tx, id = device_id] { push_device(user, devices, tx, id); });
  // Messages go out in order and the first failed send ends the handler. Those already sent stay
  // on the bus, and the push handed over above is not called back.
  if (response.messages)
    for (auto& message : *response.messages)
      if (auto sent = detail::send(tx, ev::SendInterfaceData{std::move(message)}); !sent)
        return std::unexpected(std::move(sent.error()));
  return detail::reply(rsp::ack(kt_events::request::as_str(kt_events::request::Request::DeviceAction)));
}

// Answers with the device's JSON. An unknown device id is not an error: the response simply has no
// reply text.
HandlerResult handle_get_device(HandlerMessage m) {
  auto request = read_request<kt_events::request::messages::GetDeviceMessage>(m);
  if (!request) return std::unexpected(std::move(request.error()));
  kit::Value json;
  {
    // The inner block limits how long the device is held: only while its JSON value is built, not
    // while that is turned into text.
    auto device = m.state->get_device_list(m.user_id).get(request->device_id);
    if (!device) return HandlerResponse{};
    json = kt_types::device::device_obj_value(*device);
  }
  auto text = detail::response_text(rsp::ResponseMessage{rsp::Response::GetDevice, std::move(json)});
  if (!text) return std::unexpected(std::move(text.error()));
  return detail::reply(std::move(*text));
}

// Like handle_get_device, but with the live values only. The payload is set up with the ids first,
// and live is filled in while the device is held.
HandlerResult handle_get_device_live(HandlerMessage m) {
  auto request = read_request<kt_events::request::messages::GetDeviceLiveMessage>(m);
  if (!request) return std::unexpected(std::move(request.error()));
  rsp::GetDeviceLivePayloadMessage payload{request->device_id, m.user_id, {}};
  {
    auto device = m.state->get_device_list(m.user_id).get(request->device_id);
    if (!device) return HandlerResponse{};
    payload.live = device->into_live();
  }
  auto text = detail::response_text(rsp::to_response(payload));
  if (!text) return std::unexpected(std::move(text.error()));
  return detail::reply(std::move(*text));
}

// Success means that the clear event is on the bus, not that the values are already gone. The
// response is empty, so the sender gets no acknowledgement from here.
HandlerResult handle_clear_device_recordable(HandlerMessage m) {
  auto request = read_request<kt_events::request::messages::ClearDeviceRecordablesMessage>(m);
  if (!request) return std::unexpected(std::move(request.error()));
  if (auto sent = detail::send(m.state->channels().tx, ev::ClearDeviceRecordables{{m.user_id, std::move(*request)}}); !sent)
    return std::unexpected(std::move(sent.error()));
  return HandlerResponse{};
}

}  // namespace kt_app_lib::handlers
