// The library folder routes under /api/system/libraries: the tree, the upload, the
// deletion and one file. Uploading and deleting need the permission to modify
// libraries.
#pragma once

#include "kt_app_lib/server/routes.hpp"

namespace app::api::handlers::libraries {

void configure(kt_app_lib::server::http::RouteConfig& config);

}  // namespace app::api::handlers::libraries
