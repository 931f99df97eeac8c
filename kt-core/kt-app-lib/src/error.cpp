/*
 * Turns application errors into text and into HTTP responses. Error is a variant of named cases,
 * and the functions choose by case: to_string visits the variant, while the response functions ask
 * for the one case they treat apart. A ResponseError is meant for the client and carries a code
 * with a fixed message. error_response also shows the debug text of the other cases;
 * public_error_response passes a ResponseError on to it and gives a fixed text for the rest.
 */
#include "kt_app_lib/error.hpp"

#include "kit/value.hpp"

namespace kt_app_lib::error {

// The switch has no default, so a compiler can warn when a new code has no text. Unknown, and a
// number outside the enumeration, fall through to "unknown". The views point to string literals
// and stay valid.
std::string_view message(ResponseErrorCode code) {
  using C = ResponseErrorCode;
  switch (code) {
    case C::UserNotFound: return "user not found";
    case C::Unauthorized: return "unauthorized";
    case C::RecordNotFound: return "record not found";
    case C::RecordExists: return "record exists";
    case C::MissingRequestContent: return "missing request content";
    case C::InvalidRequestContent: return "invalid request content";
    case C::InvalidPassword: return "invalid password";
    case C::InvalidModel: return "invalid model";
    case C::InvalidAccountToken: return "invalid account token";
    case C::ErrorSaving: return "error saving";
    case C::DatabaseError: return "database error";
    case C::UserAccountLocked: return "user account locked";
    case C::RecipeIsActive: return "recipe is active";
    case C::ErrorUpdatingSimParams: return "error updating sim params";
    case C::DeviceAdditionError: return "device addition error";
    case C::ContainerAdditionError: return "container addition error";
    case C::UserSessionNotFound: return "user session not found";
    case C::RecipeCompilationError: return "recipe compilation error";
    case C::PasswordResetTokenExpired: return "reset password token expired";
    case C::RegistrationTokenExpired: return "registration token expired";
    case C::InvalidRegistrationToken: return "invalid registration token";
    case C::UsernameAlreadyExists: return "username already exists";
    case C::PasswordExpired: return "password expired";
    case C::Unknown: break;
  }
  return "unknown";
}

// The branch is chosen at compile time from the case's name. A ResponseError gives only its number
// as decimal text; message() has the words. The last branch calls to_string() on the held value,
// so a new case whose value lacks that function does not compile until it gets its own branch.
std::string Error::to_string() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (C::name == "Generic") {
          std::string out = "Generic: ";
          kit::debug_string(out, c.value);
          return out;
        } else if constexpr (C::name == "ResponseError") {
          return std::to_string(static_cast<unsigned>(c.value));
        } else if constexpr (C::name == "PasswordHasher") {
          return "PasswordHasher: " + kit::debug(c.value);
        } else if constexpr (C::name == "Json") {
          return c.value.message;
        } else {
          return std::string(c.value.to_string());
        }
      },
      as_variant());
}

std::string Error::debug() const {
  std::string out;
  kit::debug_enum(out, *this);
  return out;
}

web::HttpResponse error_response(const Error& error) {
  // The answer has HTTP status 200, so a client must read "status" in the body to see the failure.
  // For UserNotFound, "error" holds the code's number and "user not found".
  if (const auto* code = error.get_if<kit::Case<"ResponseError", ResponseErrorCode>>()) {
    kit::Object inner;
    inner.reserve(2);
    inner.emplace_back("code", kit::Value(static_cast<std::uint64_t>(code->value)));
    inner.emplace_back("message", kit::Value(message(code->value)));
    kit::Object body;
    body.emplace_back("error", kit::Value(std::move(inner)));
    body.emplace_back("status", kit::Value("error"));
    return {200, "application/json", kit::Value(std::move(body)).dump_ordered()};
  }
  // The other cases put their debug text into the body, which can include database or parser
  // details.
  kit::Object body;
  body.emplace_back("message", kit::Value(error.debug()));
  body.emplace_back("status", kit::Value("error"));
  // A form that cannot be read is the client's to fix, not a fault of the server.
  const unsigned status = error.get_if<kit::Case<"FormData", FormDataError>>() ? 400 : Error::status_code();
  return {status, "application/json", kit::Value(std::move(body)).dump_ordered()};
}

// Nothing is logged here, so a caller that wants the hidden detail kept must log it. The fixed
// body has the same two keys as the general one from error_response.
web::HttpResponse public_error_response(const Error& error) {
  if (error.get_if<kit::Case<"ResponseError", ResponseErrorCode>>()) return error_response(error);
  return {Error::status_code(), "application/json", R"({"message":"internal server error","status":"error"})"};
}

}  // namespace kt_app_lib::error
