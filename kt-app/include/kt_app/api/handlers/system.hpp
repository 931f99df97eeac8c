// The system routes under /api/system: the system page, quitting and restarting the
// application, the host's power, clock and Wi-Fi, the application settings and the
// administrator's password reset. Bodies run on the request workers: they use the
// database and wait for host commands. On a computer that is not the instrument
// (`deployment.rpi` false) the host routes change nothing and answer success.
#pragma once

#include "kt_app_lib/server/routes.hpp"

namespace app::api::handlers::system {

namespace http = kt_app_lib::server::http;

// POST /api/system/application/settings {"app_settings": {...}}: stores the given
// columns ("" clears a text to NULL; ranges are shown to the client, not enforced) and
// answers the seven settings rows. No audit row.
http::Reply update_application_settings(http::Context& ctx);
// POST /api/system/admin/password/reset: "admin" back to its deployment password.
http::Reply reset_admin_password(http::Context& ctx);

// GET /api/system: the system page; the registration access code only for
// administrators.
http::Reply get_system(http::Context& ctx);
// POST /api/system/application/quit and .../restart: a Shutdown or Restart event to the
// main task, which ends (or relaunches) the process about a second after the reply.
http::Reply quit_application(http::Context& ctx);
http::Reply restart_application(http::Context& ctx);
// GET /api/system/networks/available: the Wi-Fi networks in reach.
http::Reply get_available_networks(http::Context& ctx);
// POST /api/system/networks/connect {"essid", "passkey"}: configures the host for that
// network; does not wait for it to join. The passphrase is never logged or echoed.
http::Reply connect_to_wifi_network(http::Context& ctx);
// POST /api/system/datetime/update {year, month, day, hour, minute, second}: sets the
// host clock (UTC), then writes the ChangedSystemDatetime row. Needs the
// can_modify_hub_datetime permission.
http::Reply update_datetime(http::Context& ctx);
// POST /api/system/shutdown: writes the ShutdownSystem row, then powers the host off; a
// command that fails or exits non-zero is an error (the row stays).
http::Reply shutdown_system(http::Context& ctx);
// POST /api/system/restart: reboots the host; failures as for the power-off. No row.
http::Reply restart_system(http::Context& ctx);

void configure(http::RouteConfig& config);

}  // namespace app::api::handlers::system
