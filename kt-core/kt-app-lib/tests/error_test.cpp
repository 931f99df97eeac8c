/*
 * Checks what a client sees when a request fails or succeeds: the status, the content type and the
 * exact JSON of the reply. Errors that carry a response code are answered with 200 and a numbered
 * body, other errors with 500 and their debug text. The shared envelope writes the fields that are
 * present. The last test covers request helpers whose services were not set up.
 */
#include <gtest/gtest.h>

#include "kt_app_lib/error.hpp"
#include "kt_app_lib/web/request.hpp"
#include "kt_app_lib/web/response.hpp"

namespace kt_app_lib::error {
namespace {

// The numbers and texts are what clients receive, so renumbering the enumeration breaks this
// table. The HTTP status is 200 even for a refusal; the client has to read "status" and "code" in
// the body to notice it.
TEST(ErrorReply, EveryResponseCodeAnswers200WithItsText) {
  struct Case {
    ResponseErrorCode code;
    unsigned number;
    const char* text;
  } cases[] = {
      {ResponseErrorCode::UserNotFound, 0, "user not found"},
      {ResponseErrorCode::Unauthorized, 1, "unauthorized"},
      {ResponseErrorCode::RecordNotFound, 2, "record not found"},
      {ResponseErrorCode::RecordExists, 3, "record exists"},
      {ResponseErrorCode::MissingRequestContent, 4, "missing request content"},
      {ResponseErrorCode::InvalidRequestContent, 5, "invalid request content"},
      {ResponseErrorCode::InvalidPassword, 6, "invalid password"},
      {ResponseErrorCode::InvalidModel, 7, "invalid model"},
      {ResponseErrorCode::InvalidAccountToken, 8, "invalid account token"},
      {ResponseErrorCode::ErrorSaving, 9, "error saving"},
      {ResponseErrorCode::DatabaseError, 10, "database error"},
      {ResponseErrorCode::UserAccountLocked, 11, "user account locked"},
      {ResponseErrorCode::RecipeIsActive, 12, "recipe is active"},
      {ResponseErrorCode::ErrorUpdatingSimParams, 13, "error updating sim params"},
      {ResponseErrorCode::DeviceAdditionError, 14, "device addition error"},
      {ResponseErrorCode::ContainerAdditionError, 15, "container addition error"},
      {ResponseErrorCode::UserSessionNotFound, 16, "user session not found"},
      {ResponseErrorCode::RecipeCompilationError, 17, "recipe compilation error"},
      {ResponseErrorCode::PasswordResetTokenExpired, 18, "reset password token expired"},
      {ResponseErrorCode::RegistrationTokenExpired, 19, "registration token expired"},
      {ResponseErrorCode::InvalidRegistrationToken, 20, "invalid registration token"},
      {ResponseErrorCode::UsernameAlreadyExists, 21, "username already exists"},
      {ResponseErrorCode::PasswordExpired, 22, "password expired"},
      {ResponseErrorCode::Unknown, 65535, "unknown"},
  };
  for (const auto& c : cases) {
    // A code converts to an error by itself, so a function can return it directly.
    const Error e = c.code;
    const auto reply = error_response(e);
    EXPECT_EQ(reply.status, 200u) << c.text;
    EXPECT_EQ(reply.content_type, "application/json") << c.text;
    EXPECT_EQ(reply.body, R"({"error":{"code":)" + std::to_string(c.number) + R"(,"message":")" + c.text +
                              R"("},"status":"error"})")
        << c.text;
    // The plain text of such an error is its number alone; the wording appears in the reply.
    EXPECT_EQ(e.to_string(), std::to_string(c.number)) << c.text;
  }
}

// An error has two texts, a debug form and a display form, and the reply carries the debug form.
// Quotes and backslashes are escaped in it: a"b\c becomes a\"b\\c inside the outer quotes.
TEST(ErrorReply, OtherErrorsAnswer500WithTheirDebugText) {
  struct Case {
    const char* name;
    Error error;
    const char* debug;
    const char* display;
  } cases[] = {
      {"generic", Error::generic("Unable to retrieve DatabaseConnection."),
       R"(Generic("Unable to retrieve DatabaseConnection."))", R"(Generic: "Unable to retrieve DatabaseConnection.")"},
      {"quote and backslash", Error::generic(R"(a"b\c)"), R"(Generic("a\"b\\c"))", R"(Generic: "a\"b\\c")"},
      {"orm", Error(kt_entity::DbErr::custom("no user found")), R"(Orm(Custom("no user found")))",
       "Custom Error: no user found"},
      {"json", Error(kit::Error("missing field `info`")), R"(Json(Error("missing field `info`", line: 0, column: 0)))",
       "missing field `info`"},
      {"hasher", Error(kt_util::password::HasherError(kit::Case<"EmptyHash">{})), "PasswordHasher(EmptyHash)",
       "PasswordHasher: EmptyHash"},
      {"events", Error(kt_events::error::Error(kit::Case<"InvalidWebSocketPayload">{})),
       "KtEvents(InvalidWebSocketPayload)", "Invalid WebSocket Payload"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug) << c.name;
    EXPECT_EQ(c.error.to_string(), c.display) << c.name;
    const auto reply = error_response(c.error);
    EXPECT_EQ(reply.status, 500u) << c.name;
    // The expected body is built through the JSON writer, which escapes the debug text a second
    // time. The ordered dump keeps "message" before "status", as inserted.
    kit::Object body;
    body.emplace_back("message", kit::Value(c.debug));
    body.emplace_back("status", kit::Value("error"));
    EXPECT_EQ(reply.body, kit::Value(std::move(body)).dump_ordered()) << c.name;
  }
  // One body is also spelled out by hand, so that the check does not rest on the JSON writer
  // alone.
  const std::string expected = R"j({"message":"Generic(\"Unable to retrieve DatabaseConnection.\")","status":"error"})j";
  EXPECT_EQ(error_response(Error::generic("Unable to retrieve DatabaseConnection.")).body, expected);
  EXPECT_EQ(Error(ResponseErrorCode::InvalidModel).debug(), "ResponseError(InvalidModel)");
}

TEST(ReplyEnvelope, RendersPresentKeysInOrder) {
  using namespace web::response;
  using web::request::render::json;
  JSONResponse<> only_message{std::nullopt, "done", std::nullopt, JSONResponseStatus::Success};
  EXPECT_EQ(json(200, only_message)->body, R"({"message":"done","status":"success"})");
  // An absent field leaves its key out, and the default status is success. The next two checks
  // mark the difference from a present but empty value: an empty message is written as "", and
  // Empty as data gives null.
  EXPECT_EQ(json(200, JSONResponse<>{})->body, R"({"status":"success"})");
  EXPECT_EQ(json(200, JSONResponse<>{std::nullopt, "", std::nullopt, JSONResponseStatus::Success})->body,
            R"({"message":"","status":"success"})");
  EXPECT_EQ(json(200, JSONResponse<>{Empty{}, std::nullopt, std::nullopt, JSONResponseStatus::Success})->body,
            R"({"data":null,"status":"success"})");
  JSONResponse<> refusal;
  refusal.error = JSONResponseError<>{ResponseErrorCode::MissingRequestContent, "missing request content"};
  refusal.status = JSONResponseStatus::Error;
  auto r = json(400, refusal);
  EXPECT_EQ(r->status, 400u);
  EXPECT_EQ(r->body, R"({"error":{"code":4,"message":"missing request content"},"status":"error"})");
  // Of these statuses 404 is kept, as 400 was above, while 500 and 201 are answered as 200; a
  // caller cannot count on the status it asked for.
  for (auto [asked, got] : {std::pair{404u, 404u}, {500u, 200u}, {201u, 200u}, {200u, 200u}})
    EXPECT_EQ(json(asked, JSONResponse<>{})->status, got) << asked;
  EXPECT_EQ(json(200, JSONResponse<>{})->content_type, "application/json");
  // These two bytes are not valid UTF-8 and cannot be written as JSON. The result is then an error
  // in place of a reply, so it has to be checked before use.
  JSONResponse<std::string> bad{std::string("\xff\xfe"), std::nullopt, std::nullopt, JSONResponseStatus::Success};
  auto failed = json(200, bad);
  ASSERT_FALSE(failed);
  EXPECT_TRUE((failed.error().is<kit::Case<"Json", kit::Error>>()));
  // Plain text is passed on without conversion, so this one returns the reply itself and has no
  // error to check.
  EXPECT_EQ(web::request::render::text(404, "a,b").content_type, "application/text");
}

TEST(RequestData, MissingServicesAreReported) {
  // A default AppData has neither a pool nor a queue. The helpers turn that into an error that can
  // be passed on, so a handler need not test the pointers itself.
  web::request::AppData app;
  auto pool = web::request::db(app);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().debug(), R"(Generic("Unable to retrieve DatabaseConnection."))");
  EXPECT_FALSE(web::request::queue_handle(app));
}

}  // namespace
}  // namespace kt_app_lib::error
