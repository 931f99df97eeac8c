/*
 * Checks how the web layer treats accounts, with no server and no database: the limit on failed
 * checks per address, which names and passwords are accepted, the short-lived token, and the JSON
 * read and written around a login. Cases that depend on time use a fixture that puts a hand-moved
 * clock behind the process clock, so a window or a token ends by setting the clock and not by
 * waiting. The rules are mostly tables of an input and its expected result. Error texts are
 * compared in full, so a change of wording in a reader or a message fails here.
 */
#include <gtest/gtest.h>

#include "kit/serde.hpp"
#include "kit/time.hpp"
#include "kt_app_lib/web/auth.hpp"
#include "kt_app_lib/web/request/auth.hpp"
#include "kt_app_lib/web/request/failed_checks.hpp"
#include "kt_app_lib/web/request/password.hpp"
#include "kt_util/password.hpp"

namespace kt_app_lib::web {
namespace {

using request::auth::Token;
using request::password::is_acceptable_password;
using request::password::PasswordError;

// 10:00:00.000 UTC on 2024-03-01
constexpr kit::time::Millis kTen = 1709287200000;

// The process clock holds a plain pointer to the member, so the destructor has to take it back
// before the member is gone. The order works out because a constructor body runs after the members
// are built and a destructor body runs before they are destroyed.
class ClockTest : public ::testing::Test {
 protected:
  ClockTest() { kit::time::set_clock(&clock); }
  ~ClockTest() override { kit::time::set_clock(nullptr); }
  kit::time::ManualClock clock{kTen};
};

// The failed checks of one address, counted in a window from the first; bounded in the
// number of addresses it holds.
TEST_F(ClockTest, FailedChecksPerAddress) {
  // Three failures per address, a window of 60,000 ms, and room for four addresses.
  request::FailedChecks checks(3, 60'000, 4);
  // Five rounds go past the limit of three and still pass, because succeeded() takes back what
  // admit() counted. An admit() with no succeeded() after it stands as a failure, which is how the
  // next loop uses up the allowance.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(checks.admit("a")) << "success " << i;
    checks.succeeded("a");
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(checks.admit("a")) << "failure " << i;
  EXPECT_FALSE(checks.admit("a")) << "over the limit";
  EXPECT_TRUE(checks.admit("b")) << "another address";
  // The window opened at kTen. At 59,999 ms it still refuses, and that refusal does not push its
  // end back: one millisecond later, at 60,000, the address is admitted again.
  clock.advance(59'999);
  EXPECT_FALSE(checks.admit("a")) << "the window is not over";
  clock.advance(1);
  EXPECT_TRUE(checks.admit("a")) << "a new window";

  // A hundred distinct addresses pass through a table of four; making room drops old windows and
  // does not refuse the newcomer.
  for (int i = 0; i < 100; ++i) (void)checks.admit("addr" + std::to_string(i));
  EXPECT_EQ(checks.size(), 4u) << "the oldest windows go first";
  clock.set(kTen);  // set back: every window starts again
  EXPECT_TRUE(checks.admit("addr99"));
}

// The rows fix these rules: 1 to 64 characters, no blank at either end (the wide space U+3000
// included), no control, invisible or line-separating characters, and valid UTF-8. The reserved
// names are matched whole and without regard to case, so "aDmIn" is refused while "admin2" passes.
// Blanks and accented letters inside a name are fine.
TEST(AuthPayloads, AcceptableUsernames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"jo", true},
      {"Jo Smith", true},
      {"J\u00f6rg", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {" jo", false},
      {"jo\u3000", false},
      {"admin", false},
      {"aDmIn", false},
      {"GUEST", false},
      {"admin2", true},
      {"jo\x7f", false},
      {"jo\u00ad", false},
      {"jo\U000e0041", false},
      {"jo\u2029x", false},
      {"jo\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::is_acceptable_username(c.name), c.ok) << kit::debug(c.name);
}

TEST_F(ClockTest, TokenLifetime) {
  // The lifetime is added to the process clock: 10:00:00 plus 120 seconds gives the 10:02:00
  // expected below.
  const Token t = Token::make(request::auth::kTokenLifetime, std::nullopt);
  EXPECT_EQ(kit::time::format_rfc3339_auto(t.expires_at), "2024-03-01T10:02:00+00:00");
  ASSERT_EQ(t.token.size(), 30u);
  for (char c : t.token) EXPECT_NE(kt_util::password::kRandomAlphabet.find(c), std::string_view::npos) << t.token;
  // The end itself counts as expired: 119,999 ms after kTen the token still holds, at 120,000 it
  // does not.
  clock.set(kTen + 119'999);
  EXPECT_FALSE(t.expired()) << "10:01:59.999";
  clock.set(kTen + 120'000);
  EXPECT_TRUE(t.expired()) << "10:02:00.000";
  clock.advance(3600'000);
  EXPECT_TRUE(t.expired());
  EXPECT_NE(Token::make(request::auth::kTokenLifetime, std::nullopt).token, t.token);
  EXPECT_TRUE(t.matches(t.token));
  // Swaps just the last character, taking "B" when it already is "A" so that the text really
  // differs. The wrong token then has the right length and 29 matching characters, which a
  // comparison of a prefix would let through.
  EXPECT_FALSE(t.matches(t.token.substr(0, 29) + (t.token[29] == 'A' ? "B" : "A")));
  EXPECT_FALSE(t.matches(""));
}

TEST_F(ClockTest, TokenJson) {
  // The instant is given as seconds and nanoseconds, so 250,000,000 is the .250 in the JSON.
  Token t{"abc", std::nullopt, kit::time::Instant{1709287200, 250'000'000}};
  EXPECT_EQ(t.to_json(), R"({"token":"abc","username":null,"expires_at":"2024-03-01T10:00:00.250Z"})");
  EXPECT_EQ(Token::from_json(t.to_json()), t);
  // Keys may come in another order, an unknown key is skipped and an absent username reads as
  // none. The expiry has no such default, and a repeated key is an error instead of the last value
  // winning.
  auto without_name = Token::from_json(R"({"expires_at":"2024-03-01T10:00:00Z","token":"x","other":1})");
  ASSERT_TRUE(without_name);
  EXPECT_FALSE(without_name->username);
  EXPECT_EQ(Token::from_json(R"({"token":"x"})").error().text(), "missing field `expires_at`");
  EXPECT_EQ(Token::from_json(R"({"token":"x","token":"y","expires_at":"2024-03-01T10:00:00Z"})").error().text(),
            "duplicate field `token`");
  EXPECT_EQ(Token::from_json("1").error().text(), "invalid type: integer `1`, expected struct Token");
}

// Several rows break more than one rule to fix the order. Five characters with no digit report
// TooShort, so length comes before content; "Abcdef g1" reports MissingSymbol, so the symbol rule
// comes before the whitespace rule; rows with an empty confirmation report their own fault, so the
// comparison of the two entries comes after those rules. Length counts characters and not bytes:
// "Ab1!" and three accented letters are 10 bytes but 7 characters, hence too short. A tab adds
// nothing to the length.
TEST(PasswordRules, FirstFailingRuleWins) {
  using E = PasswordError;
  struct Case {
    const char* name;
    std::string password;
    std::string confirmation;
    std::optional<std::string> error;  // case name, or none
  } cases[] = {
      {"7 characters", "Ab1!xyz", "Ab1!xyz", "TooShort"},
      {"8 characters", "Ab1!xyzw", "Ab1!xyzw", std::nullopt},
      {"32 characters", "Ab1!" + std::string(28, 'x'), "Ab1!" + std::string(28, 'x'), std::nullopt},
      {"33 characters", "Ab1!" + std::string(29, 'x'), "", "TooLong"},
      {"tab not counted", "Ab1!xyz\t", "Ab1!xyz\t", "TooShort"},
      {"8 plus a tab", "Ab1!xyzw\t", "Ab1!xyzw\t", "ContainsWhitespace"},
      {"letters and digits", "Abcdefg1", "Abcdefg1", "MissingSymbol"},
      {"space is no symbol", "Abcdef g1", "Abcdef g1", "MissingSymbol"},
      {"no digit", "Abcdefg!", "", "MissingDigit"},
      {"no upper case", "abcdef1!", "", "MissingUppercase"},
      {"accented lower case only", "ABCDÉ1!XY", "", "MissingLowercase"},
      {"5 characters, no digit", "Abcd!", "", "TooShort"},
      {"no-break space", "Ab1!xyzw\u00a0", "Ab1!xyzw\u00a0", "ContainsWhitespace"},
      {"mismatch", "Ab1!xyzw", "Ab1!xyzW", "Mismatch"},
      {"non-ASCII counts once", "Ab1!\u00e9\u00e9\u00e9", "", "TooShort"},
  };
  for (const auto& c : cases) {
    const auto result = is_acceptable_password(c.password, c.confirmation);
    // The function returns the broken rule, so an empty result means the password is accepted.
    if (!c.error) {
      EXPECT_FALSE(result) << c.name << ": " << (result ? std::string(result->name()) : "");
    } else {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(result->name(), *c.error) << c.name;
    }
  }
  // The error carries the length that was counted, here 7, beside its name.
  auto short_one = is_acceptable_password("Ab1!xyz", "");
  EXPECT_TRUE((short_one->as_variant() == E::variant_type(kit::Case<"TooShort", std::size_t>{7})));
}

TEST(PasswordRules, MessageTexts) {
  const std::string help =
      "\n<br>Your password must:<br>\n1) be between 8 and 32 characters<br>\n2) contain at least one digit<br>\n"
      "3) contain at least one uppercase letter<br>\n4) contain at least one lowercase letter<br>\n"
      "5) contain at least one symbol<br>\n";
  // Pins the length of the expected text on its own, line ends included, before it is used in the
  // comparisons.
  EXPECT_EQ(help.size(), 226u);
  struct Case {
    PasswordError error;
    const char* sentence;
  } cases[] = {
      {kit::Case<"TooShort", std::size_t>{3}, "Please use a password longer than 8 characters.<br>"},
      {kit::Case<"TooLong", std::size_t>{40}, "Please use a password shorter than 32 characters.<br>"},
      {kit::Case<"MissingDigit">{}, "Your password must contain at lease one digit.<br>"},
      {kit::Case<"MissingUppercase">{}, "Your password must contain at least one uppercase letter.<br>"},
      {kit::Case<"MissingLowercase">{}, "Your password must contain at least one lowercase letter.<br>"},
      {kit::Case<"MissingSymbol">{}, "Your password must contain at least one symbol.<br>"},
      {kit::Case<"ContainsWhitespace">{}, "Your password cannot contain whitespace.<br>"},
      {kit::Case<"Mismatch">{}, "The passwords do not match.<br>"},
      {PasswordError::same_as_previous(), "Your new password cannot be the same as your previous password.<br>"},
  };
  // The same help text follows each sentence. The lengths 3 and 40 carried by the first two errors
  // do not show in the output, which names the limits 8 and 32 instead.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_error_string(), c.sentence + help) << c.sentence;
}

TEST(AuthPayloads, ReadersAndWriters) {
  EXPECT_EQ(auth::read_login(R"({"username":"jo"})").error().text(), "missing field `password`");
  auto login = auth::read_login(R"({"password":"p","username":"jo","remember":true})");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->username, "jo");
  // The reader also takes an array, with the fields by position, so an empty one is reported by
  // its length and not as a wrong type.
  EXPECT_EQ(auth::read_login("[]").error().text(), "invalid length 0, expected struct LoginRequestPayload with 2 elements");
  EXPECT_EQ(auth::read_reset_password(R"({"username":"jo","password":"a","password2":"a"})").error().text(),
            "missing field `token`");
  // A null token is refused just as a missing one is; a reset cannot be read without a token text.
  EXPECT_FALSE(auth::read_reset_password(R"({"username":"jo","password":"a","password2":"a","token":null})"));
  auto reset = auth::read_reset_password(R"({"username":"jo","password":"a","password2":"a","token":"t"})");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->token, "t");
  EXPECT_EQ(auth::read_registration_access("{}").error().text(), "missing field `code`");

  kt_entity::user::Model jo;
  jo.id = 7;
  jo.username = "jo";
  jo.role = 1;
  EXPECT_EQ(auth::User::from(jo).to_json(), R"({"id":7,"username":"jo","is_admin":false,"is_anonymous":false})");
  EXPECT_EQ(auth::User::from_json(auth::User::from(jo).to_json()), auth::User::from(jo));
  EXPECT_EQ(auth::User::from_json(R"({"id":7,"username":"jo","is_admin":false})").error().text(),
            "missing field `is_anonymous`");
  // Having no role is the same as not being an administrator; of the roles used here, 1 is an
  // ordinary user and 2 an administrator.
  jo.role.reset();
  EXPECT_FALSE(auth::User::from(jo).is_admin);
  jo.role = 2;
  EXPECT_TRUE(auth::User::from(jo).is_admin);

  kt_entity::user_permissions::Model perms;
  perms.id = 3;
  perms.user_id = 7;
  kt_entity::user_settings::Model settings{4, 7};
  jo.role = 1;
  // The user's id is a string at the top level, "7", but a number inside permissions and settings.
  // Unset values are written as null and their keys stay, so a client finds the same keys in both
  // kinds of login reply.
  EXPECT_EQ(auth::to_json(auth::LoginResponsePayload::success(jo, perms, settings)),
            R"({"login":true,"user_id":"7","username":"jo","is_admin":false,"token":null,)"
            R"("permissions":{"id":3,"can_update_application":null,"can_modify_hub_datetime":null,)"
            R"("can_delete_recipe_logs":null,"can_download_recipe_logs":null,"can_modify_recipes":null,)"
            R"("can_modify_libraries":null,"user_id":7},"settings":{"id":4,"user_id":7}})");
  // An expired password is a failed login that still hands out a token; the id, permissions and
  // settings are held back as null.
  EXPECT_EQ(auth::to_json(auth::LoginResponsePayload::password_expired("jo", "tok")),
            R"({"login":false,"user_id":null,"username":"jo","is_admin":false,"token":"tok","permissions":null,"settings":null})");
  EXPECT_EQ(auth::to_json(auth::ResetPasswordResponsePayload{std::nullopt, std::nullopt, 2}),
            R"({"token":null,"username":null,"code":2})");
  EXPECT_EQ(auth::to_json(auth::RegistrationAccessResponsePayload{"t", 120}), R"({"token":"t","expiration_seconds":120})");
}

}  // namespace
}  // namespace kt_app_lib::web
