// The lab application's routes under /api/app: the catalogues of container and device
// kinds, and the direct changes and reads of one user's live state (containers,
// simulated devices, simulation parameters, stored parameters, recorded values).
//
// `{user_id}` names the state: "L" the physical lab, a number a user's sandbox; a text
// that is neither is the user id error (HTTP 500). These routes touch only memory: the
// browsers see a change with their room's next refresh. They run on the request workers.
#pragma once

#include "kt_app_lib/server/routes.hpp"

namespace app::api::handlers::app {

namespace http = kt_app_lib::server::http;

namespace containers {
// GET /api/app/containers/types: the container kinds by family.
http::Reply get_container_types(http::Context& ctx);
// POST /api/app/container/create/{user_id} {"type"}: {"<id>": <container>}.
http::Reply add_container(http::Context& ctx);
}  // namespace containers

namespace devices {
// GET /api/app/devices/types: the device kinds by family.
http::Reply get_device_types(http::Context& ctx);
// POST /api/app/device/add/{user_id} {"type"}: a simulated device, {"<id>": <device>}.
http::Reply add_device(http::Context& ctx);
// GET /api/app/device/sim/{user_id}?device_id=: the device's simulation parameters.
http::Reply get_sim_params(http::Context& ctx);
// POST /api/app/device/sim/{user_id} {"device_id", "params"}: sets them, reads them back.
http::Reply update_sim_params(http::Context& ctx);
}  // namespace devices

namespace params {
// GET /api/app/params/{user_id}: the setup's stored device and user parameters.
http::Reply get_stored_params(http::Context& ctx);
// POST /api/app/params/{user_id}: a window of the user's recorded values held in memory.
http::Reply get_stored_params_from_request(http::Context& ctx);
}  // namespace params

// The nine scopes under /api/app, in their matching order.
void configure(http::RouteConfig& config);

}  // namespace app::api::handlers::app
