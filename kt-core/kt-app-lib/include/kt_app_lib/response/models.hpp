// The services of a user's model routes (/api/users/{user_id}/{models}...) and of the
// public models (/api/{models}...): lists and reads, account info, settings and
// permissions, saving, uploading, batch deletion, download links and downloads.
//
// Each takes the route's Context and answers the reply, or an application error that
// the server renders (error.hpp). The access rule (server/access.hpp) is the route
// handler's: these bodies assume it has passed, except where a body-dependent rule is
// named below. Blocking (database, files): request workers only.
#pragma once

#include "kt_app_lib/server/routes.hpp"

namespace kt_app_lib::response::models {

namespace http = server::http;

// GET /api/users/{user_id}/{models}
http::Reply get_users_models(http::Context& ctx);
// GET /api/users/{user_id}/{models}/{model_id}
http::Reply get_users_model(http::Context& ctx);
// POST /api/users/{user_id}/{models}: info, settings, permissions. Permissions, and an
// info change that gives locked, role, failed_login_count or password_update_granted,
// need the administrator role.
http::Reply update_users_models(http::Context& ctx);
// POST /api/users/{user_id}/{models}/save[/{model_id}]
http::Reply save_users_model(http::Context& ctx);
// POST /api/users/{user_id}/{models}/upload (multipart)
http::Reply upload_users_models(http::Context& ctx);
// POST /api/users/{user_id}/{models}/batch
http::Reply batch_modify_users_models(http::Context& ctx);
// GET /api/users/{user_id}/{models}/download?uuid=...
http::Reply download_users_models(http::Context& ctx);

// GET /api/users: every account, paged (sorted by "role" or the name); administrators.
http::Reply get_users(http::Context& ctx);

// GET /api/{models}
http::Reply get_public_models(http::Context& ctx);
// GET /api/{models}/{model_id}
http::Reply get_model(http::Context& ctx);

// The name of the download route, under which the batch route builds its links.
inline constexpr std::string_view kDownloadRoute = "download_users_models";

// `attachment; filename="<name>"` with `"` and `\` escaped and control characters left
// out, so that no file name can end the header value or the quoted string early.
std::string content_disposition(std::string_view filename);

}  // namespace kt_app_lib::response::models
