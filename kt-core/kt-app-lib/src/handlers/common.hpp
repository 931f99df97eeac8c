// What the handlers share: reading a payload and turning lower errors into the
// application error.
#pragma once

#include <expected>
#include <string_view>

#include "kit/serde.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/handlers/handlers.hpp"
#include "kt_events/error.hpp"
#include "kt_events/events.hpp"
#include "kt_events/request.hpp"
#include "kt_events/response.hpp"

namespace kt_app_lib::handlers::detail {

inline error::Error json_error(kit::Error e) { return error::Error(kit::Case<"Json", kit::Error>{std::move(e)}); }

inline error::Error bus_error(kt_events::events::SendError e) {
  return error::Error(kt_events::error::Error(kit::Case<"BusSend", kt_events::events::SendError>{std::move(e)}));
}

// The request's payload as T, or the reader's error as Json: a record of
// kt_events::request::messages (its reader compiled once, in kt_events) ...
template <class T>
std::expected<T, error::Error> read_request(const HandlerMessage& m) {
  auto v = kt_events::request::read_payload<T>(m.request.payload);
  if (!v) return std::unexpected(json_error(std::move(v.error())));
  return std::move(*v);
}
// ... or a record of the lab model.
template <class T>
std::expected<T, error::Error> read_record(const HandlerMessage& m) {
  auto v = kit::from_value<T>(m.request.payload);
  if (!v) return std::unexpected(json_error(std::move(v.error())));
  return std::move(*v);
}

// The reply text of a response built as a JSON value (keys sorted).
inline std::expected<std::string, error::Error> response_text(kt_events::response::ResponseMessage r) {
  auto text = kt_events::response::reply_text(std::move(r));
  if (!text) return std::unexpected(error::Error(std::move(text.error())));
  return std::move(*text);
}

inline std::expected<void, error::Error> send(const kt_events::events::Sender& tx, kt_events::events::GlobalEvent e) {
  if (auto sent = tx.send(std::move(e)); !sent) return std::unexpected(bus_error(std::move(sent.error())));
  return {};
}

inline HandlerResponse reply(std::string text) {
  HandlerResponse r;
  r.reply = std::move(text);
  return r;
}

}  // namespace kt_app_lib::handlers::detail
