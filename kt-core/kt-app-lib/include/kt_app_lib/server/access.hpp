// The access rule of the routes, applied in one place. The server lets a route body run
// only with a logged-in session (routes.hpp); the body then calls check() with what its
// route needs beyond that:
//   - the path rule: a `{user_id}` segment may name the lab ("L") or the session's own
//     account; another account only for an administrator. A segment that is no user id
//     passes here: the path readers answer it.
//   - the administrator role;
//   - one of the six stored permissions, read from the account's permissions row (made
//     on first use, like every reader of it does).
// A refusal is the ResponseError "unauthorized" (code 1). Reads the database for a
// permission: request workers only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "kt_app_lib/error.hpp"
#include "kt_app_lib/server/routes.hpp"
#include "kt_app_lib/web/auth.hpp"

namespace kt_app_lib::server::access {

enum class Permission : std::uint8_t {
  UpdateApplication,
  ModifyHubDatetime,
  DeleteRecipeLogs,
  DownloadRecipeLogs,
  ModifyRecipes,
  ModifyLibraries,
};

struct Rule {
  bool path_user = true;
  bool administrator = false;
  std::optional<Permission> permission;
};

// The session's account when the rule lets it through.
std::expected<web::auth::User, error::Error> check(const http::Context& ctx, const Rule& rule);

}  // namespace kt_app_lib::server::access
