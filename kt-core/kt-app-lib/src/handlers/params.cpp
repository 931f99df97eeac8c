// User parameter requests: live parameters for recipe processes, recorded parameter
// samples, and clearing the recorded ones.
#include "kt_app_lib/handlers/handlers.hpp"

#include "common.hpp"
#include "kit/log.hpp"
#include "kit/time.hpp"

namespace kt_app_lib::handlers {

namespace {

namespace ev = kt_events::events;
namespace msg = kt_events::request::messages;
namespace rsp = kt_events::response;
using kt_events::request::Request;

constexpr std::string_view kParamsTarget = "kt_app_lib::handlers::params";

}  // namespace

// The parameters are stored first, then announced, then acknowledged. A process that reads them on
// hearing the announcement therefore finds the new values. If the announcement fails, the sender
// gets an error although the values are stored.
HandlerResult handle_update_user_params(HandlerMessage m) {
  auto request = detail::read_request<msg::UpdateUserParamsMessage>(m);
  if (!request) return std::unexpected(std::move(request.error()));
  m.state->get_user_params(m.user_id).create_or_update_user_params(request->params);
  auto text = detail::response_text(rsp::ResponseMessage{rsp::Response::UpdatedUserParams, kit::to_value(request->params)});
  if (!text) return std::unexpected(std::move(text.error()));
  // Only the user's recipe processes hear of it, not the browsers.
  if (auto sent = detail::send(m.state->channels().tx,
                               ev::TxTcpSocket{{std::nullopt, m.user_id, rsp::Response::UpdatedUserParams, std::move(*text)}});
      !sent)
    return std::unexpected(std::move(sent.error()));
  return detail::reply(rsp::ack(kt_events::request::as_str(Request::UpdateUserParams)));
}

HandlerResult handle_update_stored_user_params(HandlerMessage m) {
  auto request = detail::read_request<msg::UpdateStoredUserParamsMessage>(m);
  if (!request) return std::unexpected(std::move(request.error()));
  // One clock reading stamps the whole batch, so its samples share one time. A timestamp sent by
  // the client is overwritten.
  const std::int64_t now = kit::time::now_ms();
  for (auto& param : request->params) param.timestamp = now;
  if (auto sent = detail::send(m.state->channels().tx, ev::UserRecordableUpdated{{m.user_id, std::move(request->params)}});
      !sent)
    return std::unexpected(std::move(sent.error()));
  return detail::reply(rsp::ack(kt_events::request::as_str(Request::UpdateUserRecordables)));
}

// Posts the clear event first and tells the user's browsers only if that worked.
HandlerResult handle_clear_stored_user_params(HandlerMessage m) {
  auto request = detail::read_request<msg::ClearStoredUserParamsMessage>(m);
  if (!request) return std::unexpected(std::move(request.error()));
  const ev::Sender tx = m.state->channels().tx;
  // The event gets copies of all and params, because the request is moved into the detached task
  // below and is still needed there.
  if (auto sent = detail::send(tx, ev::ClearUserRecordables{{m.user_id, request->all, request->params}}); !sent)
    return std::unexpected(std::move(sent.error()));
  // The task owns the user id, the request and the sender, since it can outlive the handler. Its
  // failures can no longer reach the caller: a failed send is logged, and a text that cannot be
  // built ends the task.
  m.detach([user = m.user_id, message = std::move(*request), tx] {
    auto text = rsp::reply_text(rsp::to_response(message));
    if (!text) return;
    if (auto sent = tx.send(ev::TxWebSocket{{user, std::move(*text)}}); !sent)
      kit::log::info(kParamsTarget, "{}", kit::debug(sent.error()));
  });
  return HandlerResponse{};
}

}  // namespace kt_app_lib::handlers
