// The readers of the model routes' path segments `{models}`, `{user_id}` and
// `{model_id}`, and the HTTP 400 reply of a refused path. Plain synchronous code.
//
// Codes: `{models}` missing 5, not a path word 7 (checked first, so a bad kind wins);
// `{user_id}` missing 4, neither "L" nor a decimal 32-bit number 5; `{model_id}` that is
// no signed 32-bit decimal 4, except "log" under recipe_logs, which is no id.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <tuple>

#include "common/device/user.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/server/routes.hpp"
#include "kt_app_lib/web/users/models.hpp"

namespace kt_app_lib::web::users::models {

using common::user::UserId;

std::expected<UserModel, error::Error> get_model(const server::http::Context& ctx);
std::expected<std::pair<UserId, UserModel>, error::Error> get_user_id_and_model(const server::http::Context& ctx);
std::expected<std::tuple<UserId, UserModel, std::optional<std::int32_t>>, error::Error>
get_user_id_and_model_and_model_id(const server::http::Context& ctx);

// HTTP 400 {"message":text,"error":{"code":c,"message":text},"status":"error"} for the
// codes 4, 5 and 7; any other code, or none, is 65535 "unknown".
HttpResponse handle_bad_request(std::optional<error::ResponseErrorCode> code);
// The bad-request reply of a reader's failure: its code when it carries one.
HttpResponse bad_request_of(const error::Error& reader_error);

// A signed 32-bit decimal in the form parse_i64 reads; none otherwise.
std::optional<std::int32_t> parse_i32(std::string_view text);

}  // namespace kt_app_lib::web::users::models
