// The audit log routes under /api/system/logs: the paged list of every event with its
// account's name, the aged events (older than the purge age of the application settings)
// with a one-shot download link for them, and two routes that forward batch and download
// requests to the model routes, where the audit log is the lab's kind "logs". Deleting
// events stays the batch route's (administrators only); nothing here deletes.
#pragma once

#include "kt_app_lib/server/routes.hpp"

namespace app::api::handlers::system_logs {

namespace http = kt_app_lib::server::http;

// GET /api/system/logs?page&per_page&sort_key&sort_order: the paged list, sorted by
// "event" or else by time; with aged=1 the aged events, their ids and a download link
// (one use) for exactly them.
http::Reply get_system_logs(http::Context& ctx);
// POST /api/system/logs/batch: 307 to /api/users/L/logs/batch; the client repeats its
// POST there.
http::Reply batch_modify_system_logs(http::Context& ctx);
// GET /api/system/logs/download: 307 to /api/users/L/logs/download with "?" and the
// query as received.
http::Reply download_system_logs(http::Context& ctx);

// The three routes, after the library routes in the "/api/system" scope.
void add_routes(http::Scope& system);

}  // namespace app::api::handlers::system_logs
