/*
 * Builds the replies of the app route bodies and reads the target from a route's {user_id}. A body
 * passes a path_user error on as its own reply; success writes a generic JSON value directly,
 * while failure fills the typed envelope and renders it.
 */
#include "reply.hpp"

#include "kit/serde.hpp"

namespace app::api::handlers::app::reply {

namespace web = kt_app_lib::web;

std::expected<common::user::UserId, kt_app_lib::error::Error> path_user(const http::Context& ctx) {
  auto id = common::user::UserId::from_optional(ctx.param("user_id"));
  // The id error becomes a common error first and then the library's error, the type a route body
  // can return without converting it again.
  if (!id) return std::unexpected(kt_app_lib::error::Error(common::error::Error(std::move(id.error()))));
  return *id;
}

http::Reply success(kit::Value data, std::string message) {
  // data < message < status: the sorted form of a success envelope is its declared order.
  kit::Object reply{{"data", std::move(data)}, {"message", kit::Value(std::move(message))}, {"status", kit::Value("success")}};
  return web::HttpResponse{200, "application/json", kit::Value(std::move(reply)).dump(), {}};
}

http::Reply failure(std::string message, kt_app_lib::error::ResponseErrorCode code, std::string detail) {
  web::response::JSONResponse<> r;
  r.message = std::move(message);
  r.error = web::response::JSONResponseError<>{code, std::move(detail)};
  r.status = web::response::JSONResponseStatus::Error;
  return web::request::render::json(400, r);
}

}  // namespace app::api::handlers::app::reply
