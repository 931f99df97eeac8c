// The lab application's routes under /api/app: the catalogues of container and device
// kinds, the direct changes and reads of one user's live state (containers, simulated
// devices, simulation parameters, stored parameters, recorded values, the whole setup
// and the sandbox drawing), the mock lab's preset device sets, activating a saved setup
// or recipe, and running a recipe (queue, output, CSV input).
//
// `{user_id}` names the state: "L" the physical lab, a number a user's sandbox; a text
// that is neither is the user id error (HTTP 500). Most of these routes touch only
// memory; activation reads the saved model and a queued recipe starts a child process.
// The browsers see a change with their room's next refresh. Bodies run on the request
// workers but for the recipe status, which reads nothing.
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

namespace factory {
// GET /api/app/factory/mock/{mock_setup}: clears the lab and announces one of the six
// preset device sets ("0" to "5") on the bus; the device service adds them. It changes
// state, so it is refused cross-site like a POST.
http::Reply load_mock_lab(http::Context& ctx);
}  // namespace factory

namespace recipe {
// GET /api/app/recipe/status?user_id=: {"recipe": {"active": 0, "status": 0}} for any
// text; the route reads no state (the live stream carries the real status).
http::Reply get_recipe_status(http::Context& ctx);
// POST /api/app/recipe/queue/{user_id} {"code", "force"}: starts the user's recipe
// (the given code, else the stored one), killing a recorded run first. A running,
// paused or e-stopped recipe refuses it (code 12, {"active_recipe": 1}) unless forced.
http::Reply queue_recipe(http::Context& ctx);
// POST /api/app/recipe/data/{user_id} {"log", "stdout", "stderr"}: the text added to the
// run's files since the positions given (at most 1 MiB of each per request) and the
// new positions.
http::Reply get_recipe_data(http::Context& ctx);
// POST /api/app/recipe/input/{user_id}, a multipart form: each text/csv part with a file
// name, in order, becomes the answer of the user's pending input.
http::Reply recipe_input(http::Context& ctx);
}  // namespace recipe

namespace sandbox {
// POST /api/app/sandbox/{user_id}/update {"sandbox_data", "session_timestamp"}: keeps the
// drawing (null keeps the stored one); answers {"session_timestamp": 0}.
http::Reply update_user_sandbox(http::Context& ctx);
}  // namespace sandbox

namespace setup {
// GET /api/app/setup/{user_id}: the lists, the recipe and a copy of the session record.
http::Reply get_user_setup(http::Context& ctx);
// POST /api/app/setup/clear/{user_id}: devices, containers, connections and parameters
// go; PID controllers and the recipe stay; the session is stamped.
http::Reply clear_setup(http::Context& ctx);
}  // namespace setup

// The nine scopes under /api/app, in their matching order.
void configure(http::RouteConfig& config);

}  // namespace app::api::handlers::app
