// The reply envelope of every JSON reply: {"data", "message", "error", "status"} in this
// order, each of the first three written only when present (an empty message is ""),
// and the renderers that send it.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "kit/serde.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/web/http.hpp"

namespace kt_app_lib::web::response {

enum class JSONResponseStatus : std::uint8_t { Success, Error };

// The payload of a reply that carries none but is marked present: written as null.
struct Empty {
  friend bool operator==(Empty, Empty) { return true; }
};

template <class V = std::string>
struct JSONResponseError {
  error::ResponseErrorCode code = error::ResponseErrorCode::Unknown;
  V message{};
  static constexpr auto kit_record() {
    return kit::record("JSONResponseError", kit::field("code", &JSONResponseError::code),
                       kit::field("message", &JSONResponseError::message));
  }
};

template <class T = Empty, class U = std::string, class V = std::string>
struct JSONResponse {
  std::optional<T> data;
  std::optional<U> message;
  std::optional<JSONResponseError<V>> error;
  JSONResponseStatus status = JSONResponseStatus::Success;

  static constexpr auto kit_record() {
    return kit::record("JSONResponse", kit::field("data", &JSONResponse::data, kit::kSkipNone),
                       kit::field("message", &JSONResponse::message, kit::kSkipNone),
                       kit::field("error", &JSONResponse::error, kit::kSkipNone),
                       kit::field("status", &JSONResponse::status));
  }
};

// The reply body when it is valid JSON text; a writer failure (text that is not UTF-8)
// is the Json error and no reply is produced.
std::expected<std::string, error::Error> checked_body(std::string body);
unsigned reply_status(unsigned status);  // 400 and 404 stay, everything else is 200

}  // namespace kt_app_lib::web::response

template <>
struct kit::EnumTraits<kt_app_lib::web::response::JSONResponseStatus> {
  using E = kt_app_lib::web::response::JSONResponseStatus;
  static constexpr std::string_view name = "JSONResponseStatus";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<E>, 2> entries{{{E::Success, "success"}, {E::Error, "error"}}};
};

template <>
struct kit::Codec<kt_app_lib::web::response::Empty> {
  static kit::Value write(kt_app_lib::web::response::Empty) { return kit::Value(); }
  static void debug(std::string& out, kt_app_lib::web::response::Empty) { out += "()"; }
};

namespace kt_app_lib::web::request::render {

// The reply as compact JSON with Content-Type "application/json".
template <class T, class U, class V>
std::expected<HttpResponse, error::Error> json(unsigned status, const response::JSONResponse<T, U, V>& reply) {
  auto body = response::checked_body(kit::to_json(reply));
  if (!body) return std::unexpected(std::move(body.error()));
  return HttpResponse{response::reply_status(status), "application/json", std::move(*body)};
}

// A text reply with Content-Type "application/text" (the CSV download uses it).
HttpResponse text(unsigned status, std::string body);

}  // namespace kt_app_lib::web::request::render
