// The one application error. Every failure of a lower layer converts into it unchanged,
// one case per kind of source; `Generic` (a text) and `ResponseError` (a numeric code
// for the browser) belong to the application itself.
//
// At the HTTP boundary error_response() turns it into the reply: a ResponseError answers
// 200 with {"error":{"code":n,"message":text},"status":"error"}, every other case 500
// with {"message":<debug text>,"status":"error"} (public_error_response() leaves the
// debug text out, for clients without a login).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/io.hpp"
#include "kit/enum.hpp"
#include "kit/error.hpp"
#include "kit/serde.hpp"
#include "kt_app_lib/csv.hpp"
#include "kt_app_lib/web/http.hpp"
#include "kt_app_lib/web/multipart.hpp"
#include "kt_entity/db_err.hpp"
#include "kt_events/error.hpp"
#include "kt_types/container.hpp"
#include "kt_types/error.hpp"
#include "kt_util/password.hpp"
#include "kt_util/unescape.hpp"

namespace kt_app_lib::error {

// The codes the browser knows. 65535 is the catch-all; 23..65534 do not exist.
enum class ResponseErrorCode : std::uint16_t {
  UserNotFound = 0,
  Unauthorized = 1,
  RecordNotFound = 2,
  RecordExists = 3,
  MissingRequestContent = 4,
  InvalidRequestContent = 5,
  InvalidPassword = 6,
  InvalidModel = 7,
  InvalidAccountToken = 8,
  ErrorSaving = 9,
  DatabaseError = 10,
  UserAccountLocked = 11,
  RecipeIsActive = 12,
  ErrorUpdatingSimParams = 13,
  DeviceAdditionError = 14,
  ContainerAdditionError = 15,
  UserSessionNotFound = 16,
  RecipeCompilationError = 17,
  PasswordResetTokenExpired = 18,
  RegistrationTokenExpired = 19,
  InvalidRegistrationToken = 20,
  UsernameAlreadyExists = 21,
  PasswordExpired = 22,
  Unknown = 65535,
};

// The fixed message text of a code ("user account locked").
std::string_view message(ResponseErrorCode code);

// Errors of layers that keep their own error text (cookie sessions, the HTTP framework,
// number bases): each carries its source's own text, shown as its display text.
template <kit::CaseName Tag>
struct ExternalError {
  std::string message;
  const std::string& to_string() const { return message; }
  friend bool operator==(const ExternalError&, const ExternalError&) = default;
};
// A multipart form that cannot be read (web/multipart.hpp).
using FormDataError = web::multipart::MultipartError;
using SessionGetError = ExternalError<"SessionGet">;
using SessionInsertError = ExternalError<"SessionInsert">;
using HttpError = ExternalError<"Http">;
using OtherError = ExternalError<"Other">;
using KtContainersError = kt_types::container::error::Error;
using KtTypesError = kt_types::error::Error;
using CsvError = csv::Error;
using DatabaseError = ExternalError<"Database">;
using RadixError = ExternalError<"Radix">;

struct Error : kit::Enum<kit::Case<"FormData", FormDataError>,          //
                         kit::Case<"SessionGet", SessionGetError>,      //
                         kit::Case<"SessionInsert", SessionInsertError>,  //
                         kit::Case<"Http", HttpError>,                  //
                         kit::Case<"Other", OtherError>,                //
                         kit::Case<"KtContainers", KtContainersError>,  //
                         kit::Case<"KtEvents", kt_events::error::Error>,  //
                         kit::Case<"KtTypes", KtTypesError>,            //
                         kit::Case<"Common", common::error::Error>,     //
                         kit::Case<"Csv", CsvError>,                    //
                         kit::Case<"Database", DatabaseError>,          //
                         kit::Case<"Generic", std::string>,             //
                         kit::Case<"Json", kit::Error>,                 //
                         kit::Case<"PasswordHasher", kt_util::password::HasherError>,  //
                         kit::Case<"Radix", RadixError>,                //
                         kit::Case<"ResponseError", ResponseErrorCode>,  //
                         kit::Case<"Orm", kt_entity::DbErr>,            //
                         kit::Case<"StdIO", common::io::Error>,         //
                         kit::Case<"Unescape", kt_util::unescape::UnescapeError>,  //
                         kit::Case<"ZipError", common::error::ZipError>> {
  using Enum::Enum;
  Error(const char* text) : Enum(kit::Case<"Generic", std::string>{text}) {}

  static Error generic(std::string text) { return kit::Case<"Generic", std::string>{std::move(text)}; }
  static Error response(ResponseErrorCode code) { return code; }

  // The display text: a wrapped error's own text; "Generic: \"text\""; the code's
  // number for a ResponseError; "PasswordHasher: Kind".
  std::string to_string() const;
  // The case name with the debug text of what it carries: Generic("text").
  std::string debug() const;
  // The status the error reports when the server framework asks for one.
  static constexpr unsigned status_code() { return 500; }
};

// The reply of a route that failed with `error`: 200 with the error object for a
// ResponseError; else {"message": debug text, "status": "error"}, with 400 for a form
// that cannot be read (FormData) and 500 for the rest.
web::HttpResponse error_response(const Error& error);
// The same for a client without a login: a ResponseError answers as above; every other
// case 500 with {"message":"internal server error","status":"error"}, so that no
// internal text (paths, SQLite messages) reaches someone who has not logged in.
web::HttpResponse public_error_response(const Error& error);

}  // namespace kt_app_lib::error

template <>
struct kit::EnumTraits<kt_app_lib::error::ResponseErrorCode> {
  using E = kt_app_lib::error::ResponseErrorCode;
  static constexpr std::string_view name = "ResponseErrorCode";
  static constexpr EnumForm form = EnumForm::Integer;
  static constexpr std::array<EnumEntry<E>, 24> entries{{
      {E::UserNotFound, "UserNotFound"},
      {E::Unauthorized, "Unauthorized"},
      {E::RecordNotFound, "RecordNotFound"},
      {E::RecordExists, "RecordExists"},
      {E::MissingRequestContent, "MissingRequestContent"},
      {E::InvalidRequestContent, "InvalidRequestContent"},
      {E::InvalidPassword, "InvalidPassword"},
      {E::InvalidModel, "InvalidModel"},
      {E::InvalidAccountToken, "InvalidAccountToken"},
      {E::ErrorSaving, "ErrorSaving"},
      {E::DatabaseError, "DatabaseError"},
      {E::UserAccountLocked, "UserAccountLocked"},
      {E::RecipeIsActive, "RecipeIsActive"},
      {E::ErrorUpdatingSimParams, "ErrorUpdatingSimParams"},
      {E::DeviceAdditionError, "DeviceAdditionError"},
      {E::ContainerAdditionError, "ContainerAdditionError"},
      {E::UserSessionNotFound, "UserSessionNotFound"},
      {E::RecipeCompilationError, "RecipeCompilationError"},
      {E::PasswordResetTokenExpired, "PasswordResetTokenExpired"},
      {E::RegistrationTokenExpired, "RegistrationTokenExpired"},
      {E::InvalidRegistrationToken, "InvalidRegistrationToken"},
      {E::UsernameAlreadyExists, "UsernameAlreadyExists"},
      {E::PasswordExpired, "PasswordExpired"},
      {E::Unknown, "Unknown"},
  }};
};

template <kit::CaseName Tag>
struct kit::Codec<kt_app_lib::error::ExternalError<Tag>> {
  static void debug(std::string& out, const kt_app_lib::error::ExternalError<Tag>& e) {
    kit::debug_string(out, e.message);
  }
};
