// The admission rules (origin, cookie) and the WebSocket vocabulary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <vector>

#include "kit/serde.hpp"
#include "kit/time.hpp"
#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/db/revoked_session.hpp"
#include "kt_app_lib/db/user.hpp"
#include "kt_app_lib/server/cookie_session.hpp"
#include "kt_app_lib/web/auth.hpp"
#include "kt_ws/access.hpp"
#include "kt_ws/dispatch.hpp"
#include "kt_db/bootstrap.hpp"
#include "kt_ws/vocab.hpp"

namespace kt_ws {
namespace {

using common::user::UserId;

// Runs one table of Origin values against two rules that differ only in their port, so a case
// shows whether the port, the scheme or the host decides.
TEST(Origin, OnlyThePagesOfTheHttpServer) {
  const access::HttpPages pages("127.0.0.1", 5000);
  const access::HttpPages on_80("127.0.0.1", 80);
  struct Case {
    const access::HttpPages& rule;
    std::optional<std::string_view> origin;
    bool allowed;
  };
  // A missing header (nullopt) is allowed, but an empty one and the text "null" are refused. Hosts
  // must match as a whole: "127.0.0.1.evil.example" merely starts like an allowed one. 70000 is
  // above 65535, the highest port.
  const Case cases[] = {
      {pages, std::nullopt, true},  // not a browser page
      {pages, "http://127.0.0.1:5000", true},
      {pages, "http://localhost:5000", true},
      {pages, "http://LOCALHOST:5000", true},
      {pages, "http://[::1]:5000", true},
      {pages, "http://127.0.0.2:5000", true},  // loopback
      {pages, "http://127.0.0.1:1", false},
      {pages, "http://127.0.0.1:8080", false},
      {pages, "http://127.0.0.1", false},
      {on_80, "http://127.0.0.1", true},
      {on_80, "http://127.0.0.1:80", true},
      {on_80, "https://127.0.0.1", false},
      {pages, "https://127.0.0.1:5000", false},
      {pages, "http://evil.example:5000", false},
      {pages, "http://127.0.0.1.evil.example:5000", false},
      {pages, "null", false},
      {pages, "", false},
      {pages, "file://127.0.0.1", false},
      {pages, "http://127.0.0.1:80x", false},
      {pages, "http://127.0.0.1:70000", false},
      {pages, "http://user@127.0.0.1:5000", false},
      {pages, "http://[::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rule(c.origin, "127.0.0.1:8080"), c.allowed) << "origin " << c.origin.value_or("<none>");
  }
}

// The name must match whole, neither as the end of "xsessionid" nor as the start of "sessionidx".
// Spaces around the name and value and the quotes around the value are dropped, and a name without
// "=" counts as no cookie.
TEST(Cookie, FindsTheNamedCookieOnly) {
  struct Case {
    std::string_view header;
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {"sessionid=abc", "abc"},
      {"a=1; sessionid=abc; b=2", "abc"},
      {"  sessionid = \"abc\" ", "abc"},
      {"xsessionid=abc", std::nullopt},
      {"sessionidx=abc", std::nullopt},
      {"", std::nullopt},
      {"sessionid", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(access::find_cookie(c.header, "sessionid"), c.value) << c.header;
}

// Seals cookies with the test's own key and resolves them against a real database. First come
// faults in the cookie itself, then well-sealed cookies whose session or account no longer
// qualifies.
TEST(Cookie, TheRealResolverReadsTheHttpServersSessionCookieAndChecksItsAccount) {
  namespace cookie = kt_app_lib::server::cookie;
  // The process ID keeps test processes running at the same time out of each other's database; the
  // removal clears what an earlier process with the same ID may have left.
  const auto dir = std::filesystem::temp_directory_path() / ("kt_ws_access_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto db_path = dir / "local" / "app.db";
  ASSERT_TRUE(kt_db::maybe_create_database(db_path));
  auto conn = kt_app_lib::db::Connection::open(db_path);
  ASSERT_TRUE(conn);
  // Filled in creation order: the code below relies on index 0 being ann, 1 bob and 2 cy.
  std::vector<kt_app_lib::web::auth::User> users;
  for (const char* name : {"ann", "bob", "cy"}) {
    auto row = kt_app_lib::db::user::create_new_user(*conn, name, "Right-pass1!");
    ASSERT_TRUE(row) << name;
    users.push_back(kt_app_lib::web::auth::User::from(*row));
  }
  cookie::CookieKey key{};
  key.fill(7);
  const access::CookieSessions sessions(key, db_path);
  auto sealed_for = [&](const kt_app_lib::web::auth::User& u) {
    return cookie::fresh({{std::string(cookie::kUserKey), u.to_json()}});
  };
  // Kept in sealed-state form, not just as cookie text, because the revocation below needs its ID
  // and expiry time.
  const auto ann = sealed_for(users[0]);
  const std::string value = cookie::seal(ann, key);
  const access::SessionUser ann_account{static_cast<std::uint32_t>(users[0].id), false};
  EXPECT_EQ(sessions.resolve("a=1; sessionid=" + value), ann_account);

  cookie::CookieKey other = key;
  // One flipped bit in the first byte is enough to make it a different key.
  other[0] ^= 1;
  EXPECT_EQ(access::CookieSessions(other, db_path).resolve("sessionid=" + value), std::nullopt) << "another key";
  EXPECT_EQ(sessions.resolve("sessionid=" + value.substr(0, value.size() - 1)), std::nullopt) << "cut";
  // This cookie is sealed with the right key, so the refusal comes from its content: it holds no
  // user.
  EXPECT_EQ(sessions.resolve("sessionid=" + cookie::seal(cookie::SessionState{}, key)), std::nullopt) << "no login in the session";
  EXPECT_EQ(sessions.resolve(""), std::nullopt);
  // 4242 is not among the three accounts created above. The cookie names a user and is sealed
  // correctly, so only the look-up in the database can refuse it.
  const kt_app_lib::web::auth::User ghost{4242, "ghost", true, false};
  EXPECT_EQ(sessions.resolve("sessionid=" + cookie::seal(sealed_for(ghost), key)), std::nullopt) << "no such account";

  // What happens to a session after its login, and whether it still lets its account in.
  const auto bob = sealed_for(users[1]);
  const auto cy = sealed_for(users[2]);
  // Revokes this one session by its ID and leaves ann's account row alone, whereas the two updates
  // below change the account rows and leave the sessions alone.
  ASSERT_TRUE(kt_app_lib::db::revoked_session::revoke(*conn, ann.id, ann.expires_at(), kit::time::now_ms()));
  // The cookies carry the User copies taken when the accounts were created, so changing only the
  // rows makes the stored account differ from what the cookie was sealed for.
  conn->raw().exec("UPDATE user SET locked = 1 WHERE id = " + std::to_string(users[1].id));
  conn->raw().exec("UPDATE user SET role = 2 WHERE id = " + std::to_string(users[2].id));
  struct Case {
    const char* what;
    const cookie::Sealed& session;
  } cases[] = {{"logged out", ann}, {"locked", bob}, {"role changed", cy}};
  for (const auto& c : cases)
    EXPECT_EQ(sessions.resolve("sessionid=" + cookie::seal(c.session, key)), std::nullopt) << c.what;
  std::filesystem::remove_all(dir);
}

TEST(Cookie, TheStandInResolvesKnownTokensOnly) {
  access::FakeSessionResolver sessions;
  sessions.add("t7", {7, false});
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ(sessions.resolve("a=b; sessionid=t7"), (access::SessionUser{7, false}));
  EXPECT_EQ(sessions.resolve("sessionid=t8"), std::nullopt);
  EXPECT_EQ(sessions.resolve(""), std::nullopt);
  EXPECT_EQ(access::NoSessions().resolve("sessionid=t7"), std::nullopt);
}

// Pins the first and last positions and two between them, so a name added or removed further up
// shows as a shifted index.
TEST(Vocab, RequestNamesAreExact) {
  EXPECT_EQ(vocab::request_index("add_device"), 0u);
  EXPECT_EQ(vocab::request_index("join"), 33u);
  EXPECT_EQ(vocab::request_index("missing_lab_device"), 37u);
  EXPECT_EQ(vocab::request_index("update_user_recordables"), 54u);
  for (std::string_view bad : {"", "Join", " join", "join ", "joined"})
    EXPECT_FALSE(vocab::is_request_name(bad)) << bad;
  // Ties the dispatcher to the vocabulary: a handler registered under a name that the table lacks
  // fails here.
  for (std::string_view name : dispatch::handled_requests()) EXPECT_TRUE(vocab::is_request_name(name)) << name;
}

TEST(Vocab, JoinTakesUserIdsOnlyAsText) {
  struct Case {
    std::string_view payload;
    std::optional<vocab::JoinMessage> read;
  };
  // The payload may be an object or an array in field order, and an unknown key such as "x" is
  // ignored. A missing field, a bare number as ID, a lower-case "l" and null are each refused.
  const Case cases[] = {
      {R"({"user_id":"L","app_user_id":"7"})", vocab::JoinMessage{{UserId::lab()}, {UserId::user(7)}}},
      {R"(["5","5"])", vocab::JoinMessage{{UserId::user(5)}, {UserId::user(5)}}},
      {R"({"user_id":"L","app_user_id":"7","x":1})", vocab::JoinMessage{{UserId::lab()}, {UserId::user(7)}}},
      {R"({"user_id":5,"app_user_id":"5"})", std::nullopt},
      {R"({"user_id":"L"})", std::nullopt},
      {R"({"user_id":"l","app_user_id":"7"})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = kit::from_json<vocab::JoinMessage>(c.payload);
    EXPECT_EQ(read.has_value(), c.read.has_value()) << c.payload;
    // Compares contents only when both sides hold a value; a mismatch in presence has already been
    // reported by the check above.
    if (read && c.read) {
      EXPECT_EQ(*read, *c.read) << c.payload;
    }
  }
}

// Leaving the flag out gives the default message, but a flag of the wrong type is an error and is
// not read as false.
TEST(Vocab, RefreshDevicesForceIsAnOptionalFlag) {
  EXPECT_EQ(kit::from_json<vocab::RefreshDevicesMessage>("{}").value(), vocab::RefreshDevicesMessage{});
  EXPECT_EQ(kit::from_json<vocab::RefreshDevicesMessage>(R"({"force":true})").value().force, true);
  EXPECT_FALSE(kit::from_json<vocab::RefreshDevicesMessage>(R"({"force":"yes"})").has_value());
  EXPECT_FALSE(kit::from_json<vocab::RefreshDevicesMessage>("5").has_value());
}

TEST(Vocab, PayloadTexts) {
  // IDs go out as JSON strings, the same form that the join message accepts.
  EXPECT_EQ(kit::to_json(vocab::JoinedPayloadMessage{UserId::user(5)}), R"({"user_id":"5"})");
  EXPECT_EQ(kit::to_json(vocab::JoinedPayloadMessage{UserId::lab()}), R"({"user_id":"L"})");
  vocab::RecordablesUpdatedPayload batch;
  EXPECT_EQ(kit::to_json(batch), R"({"u":[],"d":[]})");
  // The integer key 3 comes out as the string "3", since JSON object keys are strings.
  batch.d.push_back({{3, kit::Value(std::int64_t{1})}});
  batch.u.push_back(kt_param::Param{"p", "float", kit::Value(1.5), std::nullopt});
  // The output order follows the type and not the order of the pushes: "u" comes first although
  // "d" was filled first. The empty optional is written as null instead of being left out.
  EXPECT_EQ(kit::to_json(batch), R"({"u":[{"n":"p","d":"float","v":1.5,"t":null}],"d":[{"3":1}]})");
}

}  // namespace
}  // namespace kt_ws
