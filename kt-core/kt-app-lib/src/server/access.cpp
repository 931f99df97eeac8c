/*
 * Decides whether the session's user may use a route and returns that user, or an error. The tests
 * of a Rule add up: each one that is set must pass, and the cheap ones on the session come before
 * the one that needs a database connection.
 */
#include "kt_app_lib/server/access.hpp"

#include "common/device/user.hpp"
#include "kt_app_lib/db/user.hpp"
#include "kt_app_lib/web/request.hpp"

namespace kt_app_lib::server::access {

namespace {

std::unexpected<error::Error> unauthorized() {
  return std::unexpected(error::Error::response(error::ResponseErrorCode::Unauthorized));
}

std::optional<bool> granted(const kt_entity::user_permissions::Model& row, Permission p) {
  switch (p) {
    case Permission::UpdateApplication:
      return row.can_update_application;
    case Permission::ModifyHubDatetime:
      return row.can_modify_hub_datetime;
    case Permission::DeleteRecipeLogs:
      return row.can_delete_recipe_logs;
    case Permission::DownloadRecipeLogs:
      return row.can_download_recipe_logs;
    case Permission::ModifyRecipes:
      return row.can_modify_recipes;
    case Permission::ModifyLibraries:
      return row.can_modify_libraries;
  }
  // Reached only by a value outside the listed ones, which check then refuses.
  return std::nullopt;
}

}  // namespace

std::expected<web::auth::User, error::Error> check(const http::Context& ctx, const Rule& rule) {
  auto user = ctx.session.user();
  if (!user) return unauthorized();
  if (rule.administrator && !user->is_admin) return unauthorized();
  // Administrators may name another user in the path. A route without a user_id parameter has
  // nothing to compare.
  if (rule.path_user && !user->is_admin) {
    if (auto text = ctx.param("user_id")) {
      auto path_user = common::user::UserId::parse(*text);
      if (path_user && path_user->is_user() &&
          static_cast<std::int64_t>(*path_user->user_number()) != static_cast<std::int64_t>(user->id))
        return unauthorized();
    }
  }
  // Administrators are not exempt here; the permissions row decides. The lease lasts to the end of
  // this block.
  if (rule.permission) {
    auto lease = web::request::connection(ctx.app);
    if (!lease) return std::unexpected(std::move(lease.error()));
    auto row = db::user::permissions::get_or_create_user_permissions(**lease, user->id);
    if (!row) return std::unexpected(error::Error(std::move(row.error())));
    // Comparing the optional with true refuses an empty one just like false.
    if (granted(*row, *rule.permission) != true) return unauthorized();
  }
  return std::move(*user);
}

}  // namespace kt_app_lib::server::access
