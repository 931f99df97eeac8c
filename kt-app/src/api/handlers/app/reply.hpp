// Helpers shared by the /api/app route bodies.
#pragma once

#include <string>
#include <string_view>

#include "kit/value.hpp"
#include "kt_app/api/handlers/app.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/web/response.hpp"

namespace app::api::handlers::app::reply {

// The target of a route's {user_id}: the lab for "L", else a user; the user id error
// (HTTP 500) for any other text.
std::expected<common::user::UserId, kt_app_lib::error::Error> path_user(const http::Context& ctx);

// HTTP 200 {"data": <data>, "message", "status": "success"}, every object's keys in
// ascending order (device and container values are generic JSON values).
http::Reply success(kit::Value data, std::string message);

// HTTP 400 {"message", "error": {"code", "message": <detail>}, "status": "error"}.
http::Reply failure(std::string message, kt_app_lib::error::ResponseErrorCode code, std::string detail = {});

}  // namespace app::api::handlers::app::reply
