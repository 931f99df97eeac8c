// The routes of an account's models under /api/users/{user_id}: lists and reads, the
// account's info, settings and permissions, saving, uploading, batch deletion and
// download links, and the downloads. Each body applies the access rule (the path user,
// and the permission its kind and method need) and runs the service of
// kt_app_lib::response::models.
#pragma once

#include "kt_app_lib/server/routes.hpp"

namespace app::api::handlers::users::models {

void configure(kt_app_lib::server::http::RouteConfig& config);

}  // namespace app::api::handlers::users::models
