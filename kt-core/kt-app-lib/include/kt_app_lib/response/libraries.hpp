// The library folder (local/lib): its tree, the upload of ".py" files, deletion and the
// reading of one file. Every path a request names is used only when it stays inside the
// folder (see the file helpers of common/system/settings/recipe.hpp); reading checks the
// fully resolved path against the resolved folder. Blocking: request workers only.
#pragma once

#include "kt_app_lib/server/routes.hpp"

namespace kt_app_lib::response::libraries {

namespace http = server::http;

// GET /api/system/libraries
http::Reply get_local_lib_hierarchy(http::Context& ctx);
// POST /api/system/libraries/upload (multipart): every part with a ".py" file name and
// an accepted content type. A part that fails to be written fails the request, and
// what it had written is removed.
http::Reply upload_user_library(http::Context& ctx);
// POST /api/system/libraries/delete {"all", "paths"}
http::Reply delete_from_local_lib(http::Context& ctx);
// GET /api/system/libraries/file?path=...
http::Reply get_file_from_local_lib(http::Context& ctx);

}  // namespace kt_app_lib::response::libraries
