// The library folder routes under /api/system/libraries: the tree, the upload, the
// deletion and one file. Uploading and deleting need the permission to modify
// libraries.
#pragma once

#include "kt_app_lib/server/routes.hpp"

namespace app::api::handlers::libraries {

// The four library routes, first in the "/api/system" scope.
void add_routes(kt_app_lib::server::http::Scope& system);

}  // namespace app::api::handlers::libraries
