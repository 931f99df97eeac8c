/*
 * Guards the per-user model routes and passes accepted requests to the shared model service. Each
 * handler works out which permission, if any, the model kind in the path calls for, runs the
 * access check, and calls the service only when it passes. Most go through one helper; the batch
 * handler checks by itself because its permission depends on the method inside the body. The route
 * table at the end ties paths to handlers and names the two routes that other handlers redirect
 * to.
 */
#include "kt_app/api/handlers/users/models.hpp"

#include "kt_app_lib/response/models.hpp"
#include "kt_app_lib/server/access.hpp"
#include "kt_app_lib/web/users/models.hpp"

namespace app::api::handlers::users::models {

namespace {

namespace http = kt_app_lib::server::http;
namespace access = kt_app_lib::server::access;
namespace service = kt_app_lib::response::models;
namespace wm = kt_app_lib::web::users::models;
using access::Permission;
using wm::UserModel;

// Empty when the path has no such word or the word is unknown. The comparisons below are then
// false, so no extra permission is asked for and the service gets to answer the request.
std::optional<UserModel> kind_of(const http::Context& ctx) {
  auto word = ctx.param("models");
  return word ? wm::user_model_from_str(*word) : std::nullopt;
}

// The path rule and, when given, a permission; then the body.
http::Reply guarded(http::Context& ctx, std::optional<Permission> permission, http::Reply (*body)(http::Context&)) {
  // Without a permission the rule is still checked, so a null permission does not mean an
  // unchecked request.
  access::Rule rule;
  rule.permission = permission;
  if (auto in = access::check(ctx, rule); !in) return std::unexpected(std::move(in.error()));
  return body(ctx);
}

// Shared by save and upload: writing recipes needs ModifyRecipes, while other kinds pass with the
// path rule alone.
std::optional<Permission> recipes_need_modify(const http::Context& ctx) {
  if (kind_of(ctx) == UserModel::Recipes) return Permission::ModifyRecipes;
  return std::nullopt;
}

http::Reply list(http::Context& ctx) { return guarded(ctx, std::nullopt, service::get_users_models); }
http::Reply read(http::Context& ctx) { return guarded(ctx, std::nullopt, service::get_users_model); }
http::Reply update(http::Context& ctx) { return guarded(ctx, std::nullopt, service::update_users_models); }
http::Reply save(http::Context& ctx) { return guarded(ctx, recipes_need_modify(ctx), service::save_users_model); }
http::Reply upload(http::Context& ctx) { return guarded(ctx, recipes_need_modify(ctx), service::upload_users_models); }

http::Reply batch(http::Context& ctx) {
  std::optional<Permission> permission;
  // The method decides the permission; a body that does not read is the service's to
  // answer. Read once: the service takes it as read here.
  auto body = wm::read_batch(ctx.request.body);
  // Deleting recipe logs asks for DeleteRecipeLogs, deleting recipes for ModifyRecipes, and
  // downloading recipe logs for DownloadRecipeLogs. Other pairs, such as downloading recipes,
  // leave the permission empty.
  if (body && body->method) {
    const auto method = wm::model_method_from_str(*body->method);
    const auto kind = kind_of(ctx);
    if (method == wm::ModelMethod::Delete && kind == UserModel::RecipeLogs) permission = Permission::DeleteRecipeLogs;
    if (method == wm::ModelMethod::Delete && kind == UserModel::Recipes) permission = Permission::ModifyRecipes;
    if (method == wm::ModelMethod::Download && kind == UserModel::RecipeLogs)
      permission = Permission::DownloadRecipeLogs;
  }
  // This repeats the steps of guarded(), whose callback takes the context alone and could not
  // receive the parsed body.
  access::Rule rule;
  rule.permission = permission;
  if (auto in = access::check(ctx, rule); !in) return std::unexpected(std::move(in.error()));
  return service::batch_modify_users_models(ctx, std::move(body));
}

http::Reply download(http::Context& ctx) {
  std::optional<Permission> permission;
  // The same permission as a batch request with the download method, so neither way to fetch
  // recipe logs is easier than the other.
  if (kind_of(ctx) == UserModel::RecipeLogs) permission = Permission::DownloadRecipeLogs;
  return guarded(ctx, permission, service::download_users_models);
}

}  // namespace

// The placeholder has to stay named "models", since kind_of looks it up by that word; under
// another name it would find nothing and the recipe and recipe log permissions would no longer be
// asked for.
void configure(http::RouteConfig& config) {
  using http::Access;
  using http::Method;
  // "/{models}/{model_id}" comes last: it would otherwise take "setups/save".
  auto& scope = config.scope("/api/users/{user_id}");
  scope.route(Method::Get, "/{models}", Access::PathUser, list)
      .route(Method::Post, "/{models}", Access::PathUser, update)
      .route(Method::Post, "/{models}/save", Access::PathUser, save)
      .route(Method::Post, "/{models}/save/{model_id}", Access::PathUser, save)
      .route(Method::Post, "/{models}/batch", Access::PathUser, batch)
      .name("/{models}/batch", std::string(service::kBatchRoute))
      .route(Method::Get, "/{models}/download", Access::PathUser, download)
      .name("/{models}/download", std::string(service::kDownloadRoute))
      .upload_route(Method::Post, "/{models}/upload", Access::PathUser, kt_app_lib::web::multipart::kFormHeldWithFile,
                    upload)
      .route(Method::Get, "/{models}/{model_id}", Access::PathUser, read)
      .keep_replies(Method::Get, "/{models}");
  // "/api/users" itself: the placeholder above needs a segment, so it does not match.
  config.scope("/api/users").route(Method::Get, "", Access::Administrator, service::get_users);
}

}  // namespace app::api::handlers::users::models
