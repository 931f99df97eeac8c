/*
 * Reads the user id, model kind and model id out of a route's path parameters, and renders the 400
 * reply for requests that fail to parse. The readers build on each other, from the kind alone to
 * all three values, and each passes on the error of the one before it. A handler can give that
 * error to the reply functions, which reduce it to a small set of codes.
 */
#include "kt_app_lib/web/users/model_paths.hpp"

#include <limits>

#include "kt_app_lib/web/response.hpp"

namespace kt_app_lib::web::users::models {

namespace {

using error::ResponseErrorCode;

std::unexpected<error::Error> refuse(ResponseErrorCode code) { return std::unexpected(error::Error::response(code)); }

}  // namespace

std::optional<std::int32_t> parse_i32(std::string_view text) {
  const auto n = parse_i64(text);
  // The range is checked before the cast, which would otherwise wrap: "2147483648" gives no value
  // instead of a negative id.
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*n);
}

std::expected<UserModel, error::Error> get_model(const server::http::Context& ctx) {
  auto word = ctx.param("models");
  if (!word) return refuse(ResponseErrorCode::InvalidRequestContent);
  auto kind = user_model_from_str(*word);
  if (!kind) return refuse(ResponseErrorCode::InvalidModel);
  return *kind;
}

std::expected<std::pair<UserId, UserModel>, error::Error> get_user_id_and_model(const server::http::Context& ctx) {
  // The kind is checked before the user id, so a path with both wrong reports the kind.
  auto kind = get_model(ctx);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto text = ctx.param("user_id");
  if (!text) return refuse(ResponseErrorCode::MissingRequestContent);
  auto user = UserId::parse(*text);
  if (!user) return refuse(ResponseErrorCode::InvalidRequestContent);
  return std::pair{*user, *kind};
}

std::expected<std::tuple<UserId, UserModel, std::optional<std::int32_t>>, error::Error>
get_user_id_and_model_and_model_id(const server::http::Context& ctx) {
  auto head = get_user_id_and_model(ctx);
  if (!head) return std::unexpected(std::move(head.error()));
  auto [user, kind] = *head;
  auto text = ctx.param("model_id");
  // No model id is a valid result, not an error. For recipe logs the word "log" in that place
  // counts as none; for other kinds it goes on to the number parser and is refused.
  if (!text || (kind == UserModel::RecipeLogs && *text == "log")) return std::tuple{user, kind, std::optional<std::int32_t>{}};
  auto id = parse_i32(*text);
  if (!id) return refuse(ResponseErrorCode::MissingRequestContent);
  return std::tuple{user, kind, std::optional<std::int32_t>(*id)};
}

HttpResponse handle_bad_request(std::optional<ResponseErrorCode> code) {
  ResponseErrorCode c = ResponseErrorCode::Unknown;
  // Just these three codes reach the client as they are. Any other code, or none, is answered as
  // Unknown; comparing an empty optional with a code is false.
  if (code == ResponseErrorCode::MissingRequestContent || code == ResponseErrorCode::InvalidRequestContent ||
      code == ResponseErrorCode::InvalidModel)
    c = *code;
  const std::string text(error::message(c));
  response::JSONResponse<> reply;
  reply.message = text;
  reply.error = response::JSONResponseError<>{c, text};
  reply.status = response::JSONResponseStatus::Error;
  return *request::render::json(400, reply);  // fixed texts: cannot fail
}

HttpResponse bad_request_of(const error::Error& reader_error) {
  // Errors of another kind give a null pointer here and so end as Unknown.
  const auto* coded = reader_error.get_if<kit::Case<"ResponseError", ResponseErrorCode>>();
  return handle_bad_request(coded ? std::optional(coded->value) : std::nullopt);
}

}  // namespace kt_app_lib::web::users::models
