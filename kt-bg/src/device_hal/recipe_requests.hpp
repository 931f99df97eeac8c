// Serving one recipe process's request: what DeviceHal does with an RxTcpSocket event,
// in a task of its own.
#pragma once

#include "kt_app_lib/handlers/message.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_events/events.hpp"

namespace kt_bg::device_hal {

// Parses the trimmed text as a request (unreadable text is the empty request), serves
// it by the recipe handler table and sends the reply, or ack of the request name when
// the handler gives none, as TxTcpSocket to the asking connection, unfiltered. A name
// that is no request name is logged and still acknowledged; a name outside the table is
// acknowledged without effect; a handler error is logged and nothing is sent. The
// handler's audit events are dropped. `recipe_port` is the server end of every recipe
// connection.
void serve_recipe_request(const kt_app_lib::AppState& state, const kt_events::events::Sender& bus,
                          const kt_events::events::RxTcpSocketMessage& message,
                          const kt_events::events::SocketAddr& recipe_port, kt_app_lib::handlers::Spawn spawn);

}  // namespace kt_bg::device_hal
