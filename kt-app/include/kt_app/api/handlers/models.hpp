// The public models: GET /api/{models} and /api/{models}/{model_id}. Registered last:
// its "/api" scope takes every /api path that no earlier scope names.
#pragma once

#include "kt_app_lib/server/routes.hpp"

namespace app::api::handlers::models {

void configure(kt_app_lib::server::http::RouteConfig& config);

}  // namespace app::api::handlers::models
