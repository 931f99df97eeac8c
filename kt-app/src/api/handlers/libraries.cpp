/*
 * Adds the library routes to a scope that the caller owns and hands the requests to the library
 * service. The two reads go straight to it; upload and delete pass through modify, which checks a
 * permission before the service body runs.
 */
#include "kt_app/api/handlers/libraries.hpp"

#include "kt_app_lib/response/libraries.hpp"
#include "kt_app_lib/server/access.hpp"

namespace app::api::handlers::libraries {

namespace {

namespace http = kt_app_lib::server::http;
namespace access = kt_app_lib::server::access;
namespace service = kt_app_lib::response::libraries;

// Access::Permission in the route table does not say which permission is meant. It is named here,
// so a new route that changes libraries has to go through this wrapper too.
http::Reply modify(http::Context& ctx, http::Reply (*body)(http::Context&)) {
  access::Rule rule;
  rule.permission = access::Permission::ModifyLibraries;
  if (auto in = access::check(ctx, rule); !in) return std::unexpected(std::move(in.error()));
  return body(ctx);
}

}  // namespace

void add_routes(http::Scope& system) {
  using http::Access;
  using http::Method;
  system.route(Method::Get, "/libraries", Access::Session, service::get_local_lib_hierarchy)
      .upload_route(Method::Post, "/libraries/upload", Access::Permission, kt_app_lib::web::multipart::kFormHeld,
                    [](http::Context& ctx) { return modify(ctx, service::upload_user_library); })
      .route(Method::Post, "/libraries/delete", Access::Permission,
             [](http::Context& ctx) { return modify(ctx, service::delete_from_local_lib); })
      .route(Method::Get, "/libraries/file", Access::Session, service::get_file_from_local_lib);
}

}  // namespace app::api::handlers::libraries
