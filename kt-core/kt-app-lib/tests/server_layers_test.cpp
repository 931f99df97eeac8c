// The HTTP server's own small layers, each without a socket: the cookie session, the
// route matcher, the cross-origin layer, the framing and Host rules, the body budget and
// the static files (over a real directory).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kit/time.hpp"
#include "kt_app_lib/server/cookie_session.hpp"
#include "kt_app_lib/server/framing.hpp"
#include "kt_app_lib/server/origin.hpp"
#include "kt_app_lib/server/routes.hpp"
#include "kt_app_lib/server/server.hpp"
#include "kt_app_lib/server/static_files.hpp"
#include "server/body_budget.hpp"

namespace kt_app_lib::server {
namespace {

namespace fs = std::filesystem;
using http::Access;
using http::Match;
using http::Method;

// Fills the whole key with one repeated byte, so a test can rebuild the same key from a letter,
// and two different letters give two different keys.
cookie::CookieKey key_of(char c) {
  cookie::CookieKey k{};
  k.fill(static_cast<std::uint8_t>(c));
  return k;
}

// ---- cookie session -------------------------------------------------------------------

TEST(CookieSession, SealedStateOpensOnlyWithItsKey) {
  const auto key = key_of('k');
  // The session state maps names to JSON text. The user's JSON holds the word admin so that the
  // sealed value can be searched for it below.
  cookie::SessionState state{{"uid", R"({"id":1,"username":"admin","is_admin":true,"is_anonymous":false})"},
                             {"reset_password", R"({"token":"t"})"}};
  const auto value = cookie::seal(state, key);
  // This is the URL form of the base64 alphabet without the = padding. None of these characters
  // needs quoting or escaping in a Cookie header, where a semicolon would end the value.
  EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << "a cookie-safe value: " << value;
  EXPECT_EQ(value.find("admin"), std::string::npos) << "the content is not readable";
  // Sealing equal state twice gives different text, so sealed values cannot be compared with each
  // other. A test has to open them and compare the state.
  EXPECT_NE(cookie::seal(state, key), value) << "a fresh nonce each time";
  auto opened = cookie::open(value, key);
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(*opened, state);

  // The character in the middle is replaced by A, or by B if it was A already, so the text differs
  // for every nonce. The last character would be a poor choice: in base64 it can carry unused
  // bits, and a change there might decode to the same bytes.
  std::string altered = value;
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string value;
  } refused[] = {
      {"another key", cookie::seal(state, key_of('x'))},
      {"one character changed", altered},
      {"truncated", value.substr(0, value.size() - 4)},
      {"empty", ""},
      {"not base64", "%%%%"},
      {"too long", std::string(cookie::kMaxValueLength + 1, 'A')},
  };
  // Whatever is wrong with the value, from a foreign key to text that is no base64, open reports
  // the same kind of error. A caller therefore handles one case and does not learn which check
  // failed.
  for (const auto& c : refused) {
    auto r = cookie::open(c.value, key);
    ASSERT_FALSE(r) << c.name;
    // The extra parentheses are needed: the template arguments contain a comma, which the macro
    // would otherwise take as the start of its next argument.
    EXPECT_TRUE((r.error().is<kit::Case<"SessionGet", error::SessionGetError>>())) << c.name << ": " << r.error().debug();
  }
}

// Time comes from a clock the test sets by hand, so the edges of the lifetime are exact to the
// millisecond. The process-wide clock points at a local variable here, so every check up to the
// reset is an EXPECT: an ASSERT would return early and leave that pointer behind.
TEST(CookieSession, ASessionIsAcceptedForItsLifetimeOnly) {
  kit::time::ManualClock clock(1'800'000'000'000);
  kit::time::set_clock(&clock);
  const auto key = key_of('k');
  // fresh wraps the state with a random id and the current time of the clock. The whole record is
  // sealed, so all three parts come back from open_sealed.
  const auto sealed = cookie::fresh({{"uid", R"({"id":1})"}});
  EXPECT_EQ(sealed.issued_at, clock.now_ms());
  EXPECT_EQ(sealed.id.size(), cookie::kSessionIdLength);
  EXPECT_NE(cookie::fresh({}).id, sealed.id) << "a random id each time";
  const auto value = cookie::seal(sealed, key);
  // An age from 0 up to, but not including, the lifetime is accepted: kLife - 1 passes and kLife
  // does not. A small negative age passes too, so a clock corrected back by a minute logs nobody
  // out, while an age of -kLife is refused.
  constexpr std::int64_t kLife = cookie::kSessionLifetimeMs;
  struct Case {
    const char* when;
    // Milliseconds from the issue to the opening, negative when the clock was set back. A year is
    // 31,536,000,000 ms, too much for a 32-bit int, hence the LL in that product.
    std::int64_t since_issue;
    bool accepted;
  } cases[] = {
      {"at its issue", 0, true},
      {"a millisecond before its end", kLife - 1, true},
      {"at its end", kLife, false},
      {"a year later", 365 * 86'400'000LL, false},
      {"the clock set back a minute", -60'000, true},
      {"the clock set back a lifetime", -kLife, false},
  };
  for (const auto& c : cases) {
    // The value stays the same and the clock alone moves, so the age is judged when the cookie is
    // opened, from the issue time sealed inside it.
    clock.set(sealed.issued_at + c.since_issue);
    auto opened = cookie::open_sealed(value, key);
    EXPECT_EQ(opened.has_value(), c.accepted) << c.when;
    if (opened) {
      EXPECT_EQ(opened->id, sealed.id) << c.when;
      EXPECT_EQ(opened->issued_at, sealed.issued_at) << c.when;
      EXPECT_EQ(opened->state, sealed.state) << c.when;
    } else {
      // The message is compared as well as the kind of error, which tells an expired session from
      // a value that could not be opened.
      EXPECT_EQ(opened.error().debug(), error::Error(error::SessionGetError{"session expired"}).debug()) << c.when;
    }
  }
  // Takes the manual clock out again before it goes out of scope. Later tests in the same process
  // would otherwise read time through a dangling pointer.
  kit::time::set_clock(nullptr);
}

// A missing secret and one of 63 bytes give no key, and 64 bytes are enough. The 100-byte secret
// is the same 64 letters followed by 36 others and still gives the same key, so changing a long
// secret beyond byte 64 does not change the key.
TEST(CookieSession, KeyFromSecretNeedsSixtyFourBytes) {
  EXPECT_FALSE(cookie::key_from_secret(std::nullopt));
  EXPECT_FALSE(cookie::key_from_secret(std::string(63, 'a'))) << "63 bytes";
  auto k64 = cookie::key_from_secret(std::string(64, 'a'));
  ASSERT_TRUE(k64);
  auto k100 = cookie::key_from_secret(std::string(64, 'a') + std::string(36, 'b'));
  ASSERT_TRUE(k100);
  EXPECT_EQ(*k64, *k100) << "only the first 64 bytes matter";
  EXPECT_NE(cookie::generate_key(), cookie::generate_key());
}

TEST(CookieSession, FindsTheCookieAndItsUser) {
  // The name must match as a whole, so xsessionid is not taken for sessionid. The space after a
  // semicolon is optional, quotes around the value are removed, and a name without an equals sign
  // counts as no cookie.
  struct Case {
    const char* header;
    std::optional<std::string_view> want;
  } cases[] = {
      {"sessionid=abc", "abc"},
      {"a=1; sessionid=abc; b=2", "abc"},
      {"a=1;sessionid=\"abc\"", "abc"},
      {"xsessionid=abc", std::nullopt},
      {"", std::nullopt},
      {"sessionid", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cookie::find_cookie(c.header), c.want) << c.header;

  const auto key = key_of('k');
  web::auth::User user{7, "jo", false, false};
  // The user travels as JSON text under uid. session_user has to find the cookie behind another
  // one, open it with the key and read that text back into an equal user.
  const std::string header = "theme=dark; sessionid=" + cookie::seal(cookie::SessionState{{"uid", user.to_json()}}, key);
  auto got = cookie::session_user(header, key);
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(*got, user);
  EXPECT_FALSE(cookie::session_user(header, key_of('x'))) << "another key";
  EXPECT_FALSE(cookie::session_user("theme=dark", key)) << "no cookie";
  // This cookie opens correctly but its state has no uid, as during a registration. That is
  // reported as a user session not found, not as an unreadable cookie.
  auto none = cookie::session_user("sessionid=" + cookie::seal(cookie::SessionState{{"registration", "{}"}}, key), key);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().debug(), error::Error::response(error::ResponseErrorCode::UserSessionNotFound).debug());
}

TEST(CookieSession, SetCookieAttributes) {
  const auto key = key_of('k');
  const auto set = cookie::set_cookie_value(cookie::SessionState{{"uid", "{}"}}, key).value();
  EXPECT_TRUE(set.starts_with("sessionid=")) << set;
  EXPECT_TRUE(set.ends_with("; Path=/; HttpOnly; SameSite=Lax")) << set;
  EXPECT_EQ(set.find("Secure"), std::string::npos);
  EXPECT_EQ(set.find("Max-Age"), std::string::npos) << "a browser-session cookie";
  // An empty state does not seal an empty session. It produces an empty value with Max-Age=0,
  // which makes the browser delete the cookie it holds.
  EXPECT_EQ(cookie::set_cookie_value(cookie::SessionState{}, key).value(),
            "sessionid=; Max-Age=0; Path=/; HttpOnly; SameSite=Lax");
  // The 4000 letters alone would fit into 4096 bytes, but base64 writes 3 bytes as 4 characters,
  // which makes more than 5300. Failing here matters because a browser drops an oversized cookie
  // without telling the server.
  const auto big = cookie::set_cookie_value(cookie::SessionState{{"uid", std::string(4000, 'x')}}, key);
  ASSERT_FALSE(big) << "a cookie no browser keeps";
  EXPECT_NE(big.error().debug().find("over the 4096 a browser keeps"), std::string::npos) << big.error().debug();
}

// ---- routes ---------------------------------------------------------------------------

http::RouteConfig table() {
  // The order of the scopes is part of the test. The /api scope with its one-segment placeholder
  // comes last, because a GET of /api/users would also fit it with models set to users. Routes
  // also keep this order in entries(), whose positions are checked by number.
  http::RouteConfig c;
  // A placeholder handler shared by all routes. The tests look at which route was chosen and do
  // not run it.
  auto ok = [](http::Context&) -> http::Reply { return web::HttpResponse{}; };
  c.scope("/api/auth").route(Method::Post, "/login", Access::Open, ok).route(Method::Get, "/password/reset", Access::Open, ok)
      .route(Method::Post, "/password/reset", Access::Open, ok);
  // An empty route path stands for the scope's own path, here /api/system without a slash at the
  // end. name() refers to a route by the same path pattern it was registered with.
  c.scope("/api/system").route(Method::Get, "", Access::Session, ok).route(Method::Post, "/logs/batch", Access::Session, ok)
      .name("/logs/batch", "batch");
  c.scope("/api/users/{user_id}").route(Method::Get, "/{models}", Access::PathUser, ok)
      .route(Method::Post, "/{models}/save", Access::PathUser, ok).route(Method::Post, "/{models}/save/{model_id}", Access::PathUser, ok)
      .name("/{models}/save/{model_id}", "save");
  c.scope("/api/users").route(Method::Get, "", Access::Administrator, ok);
  // The flag marks a GET that changes something. Such a route does not answer HEAD: a HEAD of
  // /api/mock/1 gives MethodNotAllowed with GET alone in Allow, where an ordinary GET route would
  // be found.
  c.scope("/api/mock").route(Method::Get, "/{set}", Access::Session, ok, /*changes_state=*/true);
  // The same path has a route of its own for each method, so a HEAD must go to the HEAD route
  // although the GET route was registered first.
  c.scope("/api/own").route(Method::Get, "/head", Access::Session, ok).route(Method::Head, "/head", Access::Session, ok);
  c.scope("/api").route(Method::Get, "/{models}", Access::Session, ok);
  return c;
}

TEST(Routes, MatchInRegistrationOrder) {
  const auto t = table();
  // Paths are split into segments before they are decoded: set%2Fups stays one segment and becomes
  // set/ups. An empty segment does not fill a placeholder, and a scope ends at a segment border,
  // so /apix is outside /api. A broken escape such as %zz is answered as NoScope, even below /api.
  struct Case {
    Method method;
    const char* path;
    Match::Kind kind;
    std::vector<std::pair<std::string, std::string>> params;
    // The Allow value for MethodNotAllowed, empty for the other kinds. It names HEAD wherever a
    // GET route would answer it: GET and POST on one path give "GET, HEAD, POST" although no HEAD
    // route was registered.
    const char* allow;
  } cases[] = {
      {Method::Post, "/api/auth/login", Match::Kind::Found, {}, ""},
      {Method::Get, "/api/auth/login", Match::Kind::MethodNotAllowed, {}, "POST"},
      {Method::Put, "/api/auth/password/reset", Match::Kind::MethodNotAllowed, {}, "GET, HEAD, POST"},
      {Method::Head, "/api/auth/password/reset", Match::Kind::Found, {}, ""},
      {Method::Head, "/api/auth/login", Match::Kind::MethodNotAllowed, {}, "POST"},
      {Method::Head, "/api/users/L/setups", Match::Kind::Found, {{"user_id", "L"}, {"models", "setups"}}, ""},
      {Method::Head, "/api/mock/1", Match::Kind::MethodNotAllowed, {}, "GET"},
      {Method::Head, "/api/own/head", Match::Kind::Found, {}, ""},
      {Method::Get, "/api/auth/nothing", Match::Kind::NoResource, {}, ""},
      {Method::Get, "/api/system", Match::Kind::Found, {}, ""},
      {Method::Get, "/api/system/", Match::Kind::NoResource, {}, ""},
      {Method::Get, "/api/users", Match::Kind::Found, {}, ""},
      {Method::Get, "/api/users/5", Match::Kind::NoResource, {}, ""},
      {Method::Get, "/api/users/L/setups", Match::Kind::Found, {{"user_id", "L"}, {"models", "setups"}}, ""},
      {Method::Post, "/api/users/L/recipes/save/7", Match::Kind::Found,
       {{"user_id", "L"}, {"models", "recipes"}, {"model_id", "7"}}, ""},
      {Method::Get, "/api/users/a%20b/set%2Fups", Match::Kind::Found, {{"user_id", "a b"}, {"models", "set/ups"}}, ""},
      {Method::Get, "/api/users//setups", Match::Kind::NoResource, {}, ""},
      {Method::Get, "/api/xyz", Match::Kind::Found, {{"models", "xyz"}}, ""},
      {Method::Get, "/api/a/b/c", Match::Kind::NoResource, {}, ""},
      {Method::Get, "/apix", Match::Kind::NoScope, {}, ""},
      {Method::Get, "/", Match::Kind::NoScope, {}, ""},
      {Method::Get, "/api/%zz", Match::Kind::NoScope, {}, ""},
  };
  for (const auto& c : cases) {
    auto m = t.match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind) << c.path;
    EXPECT_EQ(m.params, c.params) << c.path;
    EXPECT_EQ(m.allow, c.allow) << c.path;
    // The route pointer is set for Found alone, so a caller must look at the kind, or test the
    // pointer, before using it.
    EXPECT_EQ(m.route != nullptr, c.kind == Match::Kind::Found) << c.path;
    // A HEAD is answered by the GET route unless the resource has a HEAD route itself.
    if (m.route && c.method == Method::Head) {
      EXPECT_EQ(m.route->method, std::string_view(c.path) == "/api/own/head" ? Method::Head : Method::Get) << c.path;
    }
  }
}

TEST(Routes, EntriesAndNamedUrls) {
  const auto t = table();
  const auto entries = t.entries();
  // The table registers 3 routes for auth, 2 for system, 3 for one user, 1 for users, 1 for mock,
  // 2 for own and 1 for /api, which makes 13. A route added to the table shifts the positions
  // checked below.
  ASSERT_EQ(entries.size(), 13u);
  EXPECT_EQ(entries[0].path, "/api/auth/login");
  EXPECT_EQ(entries[3].path, "/api/system");
  EXPECT_EQ(entries[7].path, "/api/users/{user_id}/{models}/save/{model_id}");
  EXPECT_EQ(entries[7].access, Access::PathUser);
  // The values fill the placeholders from left to right, first those of the scope, then those of
  // the route: L is user_id, logs is models and 3 is model_id. With fewer values than placeholders
  // there is no URL at all.
  EXPECT_EQ(t.url_for("save", "http://h:5000", {"L", "logs", "3"}), "http://h:5000/api/users/L/logs/save/3");
  EXPECT_EQ(t.url_for("batch", "http://h", {}), "http://h/api/system/logs/batch");
  EXPECT_FALSE(t.url_for("save", "http://h", {"L"})) << "too few values";
  EXPECT_FALSE(t.url_for("nothing", "http://h", {}));
}

TEST(Routes, PercentDecoding) {
  EXPECT_EQ(http::percent_decode("a%2Fb%20c"), "a/b c");
  // A plus sign means a space in form and query text but is an ordinary character in a path. The
  // second argument selects the first reading, and without it the plus stays.
  EXPECT_EQ(http::percent_decode("a+b", true), "a b");
  EXPECT_EQ(http::percent_decode("a+b"), "a+b");
  // A percent sign needs two hex digits after it. A cut-off or wrong escape fails the whole text
  // instead of being passed through as it stands.
  for (const char* bad : {"%", "%2", "%zz", "a%g0"}) EXPECT_FALSE(http::percent_decode(bad)) << bad;
}

// ---- cross-origin ---------------------------------------------------------------------

http::Request request(Method m, std::vector<std::pair<std::string_view, std::string_view>> headers) {
  // The path is fixed, so the cases differ in method and headers alone. The headers are views into
  // the caller's text, which must live as long as the request; string literals do.
  http::Request r;
  r.method = m;
  r.path = "/api/auth/login";
  r.headers = std::move(headers);
  return r;
}

TEST(Origin, SameSchemeHostAndPort) {
  // Host carries no scheme, so http is assumed, and an https origin differs even with equal host
  // and port. A missing port counts as 80 on either side, and letter case in the host is ignored.
  // Port 99999 is refused although both texts agree, since ports end at 65535. An origin without a
  // scheme, the word null and an empty Host match nothing.
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  } cases[] = {
      {"http://10.0.0.2:5000", "10.0.0.2:5000", true},
      {"http://10.0.0.2:5000/page?x=1", "10.0.0.2:5000", true},  // a Referer
      {"http://LabHub.local", "labhub.local", true},
      {"http://labhub.local:80", "labhub.local", true},
      {"http://labhub.local", "labhub.local:80", true},
      {"http://[::1]:5000", "[::1]:5000", true},
      {"http://10.0.0.2:3000", "10.0.0.2:5000", false},
      {"http://10.0.0.2:1", "10.0.0.2:5000", false},
      {"http://10.0.0.2", "10.0.0.2:5000", false},
      {"https://10.0.0.2:5000", "10.0.0.2:5000", false},
      {"https://labhub.local", "labhub.local", false},
      {"http://[::1]:3000", "[::1]:5000", false},
      {"http://evil.example:5000", "10.0.0.2:5000", false},
      {"http://10.0.0.2.evil.example:5000", "10.0.0.2:5000", false},
      {"http://user@evil.example", "10.0.0.2", false},
      {"http://10.0.0.2:99999", "10.0.0.2:99999", false},
      {"null", "10.0.0.2", false},
      {"10.0.0.2", "10.0.0.2", false},
      {"http://10.0.0.2", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin::same_origin(c.origin, c.host), c.same) << c.origin << " / " << c.host;
}

// preflight has three outcomes. A reply with CORS headers permits the request, a reply without
// them makes the browser block it, and no reply at all means that this was no preflight and the
// request goes on as usual.
TEST(Origin, PreflightEchoesOnlyOwnHost) {
  auto own = origin::preflight(request(Method::Options, {{"Origin", "http://10.0.0.2:5000"},
                                                          {"Host", "10.0.0.2:5000"},
                                                          {"Access-Control-Request-Method", "POST"},
                                                          {"Access-Control-Request-Headers", "content-type"}}));
  ASSERT_TRUE(own);
  // Looks at the first header with the name and compares its value. A missing header counts as a
  // mismatch.
  auto has = [](const web::HttpResponse& r, std::string_view name, std::string_view value) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v == value;
    return false;
  };
  EXPECT_TRUE(has(*own, "Access-Control-Allow-Origin", "http://10.0.0.2:5000"));
  EXPECT_TRUE(has(*own, "Access-Control-Allow-Credentials", "true"));
  // The allowed method and headers repeat what the browser asked for and are not a fixed list.
  EXPECT_TRUE(has(*own, "Access-Control-Allow-Methods", "POST"));
  EXPECT_TRUE(has(*own, "Access-Control-Allow-Headers", "content-type"));
  EXPECT_TRUE(has(*own, "Access-Control-Max-Age", "3600"));

  auto foreign = origin::preflight(request(Method::Options, {{"Origin", "http://evil.example"},
                                                              {"Host", "10.0.0.2:5000"},
                                                              {"Access-Control-Request-Method", "POST"}}));
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(foreign->headers.empty()) << "no CORS headers for another host";
  auto other_port = origin::preflight(request(Method::Options, {{"Origin", "http://10.0.0.2:3000"},
                                                                 {"Host", "10.0.0.2:5000"},
                                                                 {"Access-Control-Request-Method", "POST"}}));
  ASSERT_TRUE(other_port);
  EXPECT_TRUE(other_port->headers.empty()) << "no CORS headers for another port of the same host";
  // A preflight needs both the OPTIONS method and Access-Control-Request-Method. This request
  // lacks the header, and the next one has the header but is a GET.
  EXPECT_FALSE(origin::preflight(request(Method::Options, {{"Origin", "http://10.0.0.2"}}))) << "not a preflight";
  EXPECT_FALSE(origin::preflight(request(Method::Get, {{"Origin", "http://10.0.0.2"}, {"Access-Control-Request-Method", "GET"}})));

  // Scripts on another origin can read just a few basic reply headers unless the rest are named.
  // The list is made from the headers the reply already has, in their order, and the added CORS
  // headers do not appear in it. Vary keeps a cache from handing a reply made for one origin to
  // another.
  web::HttpResponse reply{200, "application/json", "{}", {{"Set-Cookie", "x"}, {"Allow", "GET"}}};
  origin::add_cors_headers(reply, "http://10.0.0.2:3000");
  EXPECT_TRUE(has(reply, "Access-Control-Expose-Headers", "Set-Cookie, Allow"));
  EXPECT_TRUE(has(reply, "Vary", "Origin"));
}

// A request without Origin, Referer or Sec-Fetch-Site is let through, because tools such as curl
// send none of them. If one is present it must point to the server's own origin, including scheme
// and port, and a null origin does not. A plain GET passes from anywhere, as it is expected to
// change nothing.
TEST(Origin, CrossSiteStateChangesAreRefused) {
  struct Case {
    const char* name;
    Method method;
    // Set for a GET that changes something, such as the mock route in the table above. The
    // cross-site check then treats it like a POST.
    bool changes_state;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    bool refused;
  } cases[] = {
      {"plain POST (curl)", Method::Post, false, {{"Host", "10.0.0.2:5000"}}, false},
      {"POST from own page", Method::Post, false, {{"Host", "10.0.0.2:5000"}, {"Origin", "http://10.0.0.2:5000"}}, false},
      {"POST from another port", Method::Post, false, {{"Host", "10.0.0.2:5000"}, {"Origin", "http://10.0.0.2:3000"}}, true},
      {"POST from https", Method::Post, false, {{"Host", "10.0.0.2:5000"}, {"Origin", "https://10.0.0.2:5000"}}, true},
      {"POST referer on another port", Method::Post, false, {{"Host", "10.0.0.2:5000"}, {"Referer", "http://10.0.0.2:1/x"}}, true},
      {"POST from another host", Method::Post, false, {{"Host", "10.0.0.2:5000"}, {"Origin", "http://evil.example"}}, true},
      {"POST with null origin", Method::Post, false, {{"Host", "10.0.0.2:5000"}, {"Origin", "null"}}, true},
      {"POST cross-site fetch", Method::Post, false, {{"Host", "10.0.0.2:5000"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"POST same-origin fetch", Method::Post, false, {{"Host", "10.0.0.2:5000"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {"POST foreign referer", Method::Post, false, {{"Host", "10.0.0.2:5000"}, {"Referer", "http://evil.example/x"}}, true},
      {"POST own referer", Method::Post, false, {{"Host", "10.0.0.2:5000"}, {"Referer", "http://10.0.0.2:5000/x"}}, false},
      {"DELETE from another host", Method::Delete, false, {{"Host", "h"}, {"Origin", "http://evil.example"}}, true},
      {"GET from another host", Method::Get, false, {{"Host", "h"}, {"Origin", "http://evil.example"}}, false},
      {"state-changing GET", Method::Get, true, {{"Host", "h"}, {"Sec-Fetch-Site", "cross-site"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(origin::refused_cross_site(request(c.method, c.headers), c.changes_state), c.refused) << c.name;
}

// ---- framing and Host -----------------------------------------------------------------

TEST(Framing, OnlyOneUnambiguousFramingAndOneHost) {
  // Transfer-Encoding must appear once and be exactly chunked, apart from letter case and outer
  // spaces. With Content-Length beside it there would be two statements of where the body ends,
  // and two readers of one connection could disagree about where the next request starts. HTTP/1.0
  // may leave out Host, but two Host fields are refused in either version, even when equal.
  struct Case {
    const char* name;
    // The version as major times ten plus minor: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    unsigned version;
    framing::Fields fields;
    bool refused;
  } cases[] = {
      {"HTTP/1.1 with Host", 11, {{"Host", "h"}}, false},
      {"HTTP/1.1 with Content-Length", 11, {{"Host", "h"}, {"Content-Length", "5"}}, false},
      {"chunked", 11, {{"Host", "h"}, {"Transfer-Encoding", "chunked"}}, false},
      {"Chunked in capitals, spaces", 11, {{"host", "h"}, {"transfer-encoding", " Chunked "}}, false},
      {"HTTP/1.0 without Host", 10, {}, false},
      {"HTTP/1.1 without Host", 11, {}, true},
      {"two Host fields", 11, {{"Host", "h"}, {"host", "evil.example"}}, true},
      {"HTTP/1.0 with two Host fields", 10, {{"Host", "h"}, {"Host", "h"}}, true},
      {"chunked, identity", 11, {{"Host", "h"}, {"Transfer-Encoding", "chunked, identity"}}, true},
      {"identity, chunked", 11, {{"Host", "h"}, {"Transfer-Encoding", "identity, chunked"}}, true},
      {"xchunked with Content-Length", 11, {{"Host", "h"}, {"Transfer-Encoding", "xchunked"}, {"Content-Length", "5"}}, true},
      {"chunked with Content-Length", 11, {{"Host", "h"}, {"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, true},
      {"gzip", 11, {{"Host", "h"}, {"Transfer-Encoding", "gzip"}}, true},
      {"empty coding", 11, {{"Host", "h"}, {"Transfer-Encoding", ""}}, true},
      {"chunked with a parameter", 11, {{"Host", "h"}, {"Transfer-Encoding", "chunked;x=1"}}, true},
      {"chunked twice", 11, {{"Host", "h"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, true},
      {"chunked in HTTP/1.0", 10, {{"Transfer-Encoding", "chunked"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(framing::fault(c.version, c.fields).has_value(), c.refused) << c.name;
  // Field names are compared without regard to case and the first match wins, so HOST with a:1
  // comes before the later Host.
  EXPECT_EQ(framing::host_of({{"Accept", "*/*"}, {"HOST", "a:1"}, {"Host", "b"}}), "a:1");
  EXPECT_FALSE(framing::host_of({{"Accept", "*/*"}}));
}

TEST(Framing, HostMustNameThisServer) {
  // The buffer starts as zeros and one byte less than its size is offered, so the name ends in a
  // zero even if gethostname cuts it off.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string machine(name);
  const framing::HostRule rule("10.9.8.7");
  struct Case {
    std::string host;
    std::string local;  // the address the connection arrived on
    bool allowed;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1", true},
      {"127.0.0.2", "127.0.0.1", true},
      {"[::1]:5000", "::1", true},
      {"localhost:5000", "127.0.0.1", true},
      {"LocalHost", "127.0.0.1", true},
      {"localhost.", "127.0.0.1", true},
      {"10.9.8.7:5000", "127.0.0.1", true},  // the listening address
      {"192.0.2.44:5000", "192.0.2.44", true},  // the address the client reached
      {"[::ffff:127.0.0.1]", "127.0.0.1", true},
      {machine + ":5000", "127.0.0.1", true},
      {machine + ".local", "127.0.0.1", true},
      {"evil.example:5000", "127.0.0.1", false},
      {"localhost.evil.example", "127.0.0.1", false},
      {"127.0.0.1.evil.example", "127.0.0.1", false},
      {machine + ".evil.example", "127.0.0.1", false},
      {"203.0.113.9", "127.0.0.1", false},
      {"user@localhost", "127.0.0.1", false},
      {"localhost:5000:5000", "127.0.0.1", false},
      {"[fe80::1%25eth0]", "127.0.0.1", false},
      {"", "127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rule.allows(c.host, c.local), c.allowed) << "Host: " << c.host;
  EXPECT_FALSE(framing::HostRule("0.0.0.0").allows("0.0.0.0", "127.0.0.1")) << "a wildcard is no address";
  // The same address passes above, where the rule was built with it, so it was the listening
  // address that admitted it.
  EXPECT_FALSE(framing::HostRule().allows("10.9.8.7", "127.0.0.1")) << "without a listening address";
}

// ---- body budget ----------------------------------------------------------------------

// What the server holds of request bodies, in the sizes it uses: a quarter for one peer,
// the large-body part (all but the reserve) and the bodies on either side of the small
// limit.
constexpr std::size_t kQuarter = server::kBodyBudget / 4;
// Bodies above the small limit may together fill no more than this. What remains can be taken by
// small bodies alone, so large uploads cannot shut out ordinary requests.
constexpr std::size_t kLargePart = server::kBodyBudget - server::kBodyReserve;
constexpr std::size_t kSmall = http::kBodyLimit;
// The smallest body that counts as large, one byte over the limit.
constexpr std::size_t kLarge = http::kBodyLimit + 1;

// Each call builds a new holder. The budget must see two holders of the same address as one peer,
// or the quarter per peer would not add up across takes.
common::share::Holder peer_at(const char* address) { return common::share::Holder::address(address); }

// Peers take and give back in turn; each take is answered as when the budget began empty
// and after every lease of a first pass went back (nothing is left over from it).
TEST(BodyBudget, SmallBodiesKeepTheirReserveAndEachPeerItsQuarter) {
  enum class Op { Take, GiveBack };
  struct Step {
    const char* what;  // names the leases a later step gives back
    Op op;
    const char* peer;
    std::size_t bytes;
    int times;  // takes of `bytes`, each answered as `admitted`
    bool admitted;
  };
  // Three full quarters plus d's share fill the large part exactly, so e's first large body fails
  // while its small one goes into the reserve. The reserve then takes 1 body from e, 1 from d and
  // 126 from f, 128 in all, and not one more byte fits. Once f gives back, small bodies fit again
  // but large ones do not, until a returns its quarter. The order of the steps matters, as each
  // answer depends on what is held by then.
  const Step steps[] = {
      {"a's quarter", Op::Take, "10.0.0.1", kQuarter, 1, true},
      {"b's quarter", Op::Take, "10.0.0.2", kQuarter, 1, true},
      {"c's quarter", Op::Take, "10.0.0.3", kQuarter, 1, true},
      {"a byte over a's quarter", Op::Take, "10.0.0.1", 1, 1, false},
      {"a large body over a's quarter", Op::Take, "10.0.0.1", kLarge, 1, false},
      {"d, the rest of the large part", Op::Take, "10.0.0.4", kLargePart - 3 * kQuarter, 1, true},
      {"e's first large body", Op::Take, "10.0.0.5", kLarge, 1, false},
      {"e's small body", Op::Take, "10.0.0.5", kSmall, 1, true},
      {"d's small body beside its large one", Op::Take, "10.0.0.4", kSmall, 1, true},
      {"d's further large body", Op::Take, "10.0.0.4", kLarge, 1, false},
      {"f's small bodies (the rest of the reserve)", Op::Take, "10.0.0.6", kSmall, 126, true},
      {"g's byte into a full budget", Op::Take, "10.0.0.7", 1, 1, false},
      {"f's small bodies (the rest of the reserve)", Op::GiveBack, "", 0, 0, false},
      {"g's byte once f gave back", Op::Take, "10.0.0.7", 1, 1, true},
      {"e's large body while the reserve is free", Op::Take, "10.0.0.5", kLarge, 1, false},
      {"a's quarter", Op::GiveBack, "", 0, 0, false},
      {"e's large body once a gave back", Op::Take, "10.0.0.5", server::kBodyReserve, 1, true},
      {"h's large body beyond what a gave back", Op::Take, "10.0.0.8", server::kBodyReserve, 1, false},
      {"a's small body once it gave back", Op::Take, "10.0.0.1", kSmall, 1, true},
  };
  // One budget serves both passes. If any lease of the first pass were returned short, or twice,
  // the answers of the second pass could differ.
  server::BodyBudget budget(server::kBodyBudget);
  for (const char* pass : {"empty budget", "budget given back"}) {
    // Declared inside the loop on purpose: at the end of a pass the map is destroyed, and with it
    // each lease still held, which empties the budget for the next pass.
    std::map<std::string, std::vector<server::BodyBudget::Lease>> held;
    for (const auto& s : steps) {
      if (s.op == Op::GiveBack) {
        // Erasing the entry destroys its leases, and that is what returns the bytes. The assertion
        // catches a step whose text does not match an earlier take.
        ASSERT_TRUE(held.erase(s.what)) << pass << ": " << s.what << " were taken";
        continue;
      }
      for (int i = 0; i < s.times; ++i) {
        auto lease = budget.take(peer_at(s.peer), s.bytes);
        EXPECT_EQ(lease.has_value(), s.admitted) << pass << ": " << s.what << ", take " << i;
        // An admitted lease must be stored. Dropped at the end of the iteration, it would return
        // its bytes at once and later steps would find room they should not.
        if (lease) held[s.what].push_back(std::move(*lease));
      }
    }
  }
}

// A lease gives its bytes back once, from wherever it was moved to.
TEST(BodyBudget, ALeaseGivesBackOnce) {
  server::BodyBudget budget(server::kBodyBudget);
  auto first = budget.take(peer_at("10.0.0.1"), kQuarter);
  ASSERT_TRUE(first);
  server::BodyBudget::Lease moved(std::move(*first));
  // Destroys the lease that was moved from. It must return nothing, or the single byte asked for
  // next would be admitted.
  first.reset();
  EXPECT_FALSE(budget.take(peer_at("10.0.0.1"), 1)) << "the moved lease still holds the quarter";
  auto second = budget.take(peer_at("10.0.0.2"), kSmall);
  ASSERT_TRUE(second);
  moved = std::move(*second);  // gives the quarter back, takes over the small body
  // This peer holds kSmall, so asking for kQuarter - kSmall + 1 comes to one byte more than its
  // quarter.
  EXPECT_FALSE(budget.take(peer_at("10.0.0.2"), kQuarter - kSmall + 1)) << "the small body is held once";
  // The lease from this take is a temporary and is gone at the end of the statement, so the check
  // leaves nothing held. The later successful checks work the same way.
  EXPECT_TRUE(budget.take(peer_at("10.0.0.1"), kQuarter)) << "the overwritten lease gave its quarter back";
  second.reset();
  // Together with the kSmall still held this is exactly one quarter. It fits just when the small
  // body is counted once and not once for each lease object it passed through.
  EXPECT_TRUE(budget.take(peer_at("10.0.0.2"), kQuarter - kSmall)) << "the emptied lease gave nothing back";
  // Assigning an empty lease is the way to return bytes early. The full quarter asked for next
  // fits because nothing is left for this peer.
  moved = server::BodyBudget::Lease();
  EXPECT_TRUE(budget.take(peer_at("10.0.0.2"), kQuarter)) << "the small body went back";
}

// ---- static files ---------------------------------------------------------------------

class StaticFilesTest : public ::testing::Test {
 protected:
  StaticFilesTest() {
    // mkdtemp writes the final name over the six X characters, so it needs a buffer it may change,
    // which is why the path is first turned into a string.
    std::string tmpl = (fs::temp_directory_path() / "kt_static.XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    // The served root is one level below the temporary directory, which leaves room for a file
    // beside it that must not be reachable through a request.
    root = dir / "spa";
    fs::create_directories(root / "assets");
    fs::create_directories(root / "docs");
    write(root / "index.html", "<html>spa</html>");
    write(root / "assets" / "app.js", "0123456789");
    write(root / "docs" / "index.html", "docs");
    write(root / ".env", "SECRET=1");
    fs::create_directories(root / ".git");
    write(root / ".git" / "config", "x");
    write(dir / "outside.txt", "outside");
    // The link itself lies inside the root but its target does not, so a check of the request path
    // alone would not notice that it leads outside.
    fs::create_symlink(dir / "outside.txt", root / "link.txt");
  }
  ~StaticFilesTest() override { fs::remove_all(dir); }
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before a
  // test asks for the file or its size.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  // Opens the root anew for each request and returns what serve answers. No value means that there
  // is no file to serve for this path, which is different from a reply with an error status.
  std::optional<static_files::StaticReply> get(std::string_view path,
                                               std::vector<std::pair<std::string_view, std::string_view>> headers = {},
                                               Method m = Method::Get) {
    auto files = static_files::StaticFiles::open(root);
    EXPECT_TRUE(files);
    http::Request r;
    r.method = m;
    r.path = path;
    r.headers = std::move(headers);
    return files->serve(r);
  }
  // A missing header reads as an empty string, so the tables below write "" where a header must be
  // absent.
  static std::string header(const web::HttpResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return {};
  }

  fs::path dir, root;
};

TEST_F(StaticFilesTest, ServesFilesAndIndexesRefusesTheRest) {
  // The path is decoded before the lookup, so %61pp.js is app.js and %2e%2e is treated like two
  // dots. Any step upwards is refused, even /assets/../index.html, which would stay inside the
  // root. A directory is served through its index.html, so /docs works and /assets, which has
  // none, does not. Names starting with a dot are refused at any level.
  struct Case {
    const char* path;
    std::optional<std::string> file;  // the file served, relative to the root
    const char* type;
  } cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/assets/app.js", "assets/app.js", "text/javascript; charset=utf-8"},
      {"/assets/%61pp.js", "assets/app.js", "text/javascript; charset=utf-8"},
      {"/docs", "docs/index.html", "text/html; charset=utf-8"},
      {"/docs/", "docs/index.html", "text/html; charset=utf-8"},
      {"/devices/list", std::nullopt, ""},
      {"/assets", std::nullopt, ""},
      {"/.env", std::nullopt, ""},
      {"/.git/config", std::nullopt, ""},
      {"/assets/../index.html", std::nullopt, ""},
      {"/%2e%2e/outside.txt", std::nullopt, ""},
      {"/assets%2F..%2Findex.html", std::nullopt, ""},
      {"/link.txt", std::nullopt, ""},
      {"/index.html%00", std::nullopt, ""},
      {"/%zz", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    ASSERT_EQ(r.has_value(), c.file.has_value()) << c.path;
    if (!r) continue;
    EXPECT_EQ(r->head.status, 200u) << c.path;
    EXPECT_EQ(r->head.content_type, c.type) << c.path;
    ASSERT_TRUE(r->file) << c.path;
    // The reply carries the resolved path. The expected one is resolved too, because the temporary
    // directory may itself be reached through a symbolic link.
    EXPECT_EQ(r->file->path, fs::canonical(root / *c.file)) << c.path;
    EXPECT_EQ(r->file->offset, 0u) << c.path;
    EXPECT_EQ(r->file->length, fs::file_size(root / *c.file)) << c.path;
  }
}

TEST_F(StaticFilesTest, MethodsConditionalsAndRanges) {
  // The path decides first and the method second: a POST to an existing file gives 405 with a text
  // body and no file, while a POST to a missing one gives no reply here.
  auto post = get("/index.html", {}, Method::Post);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->head.status, 405u);
  EXPECT_EQ(post->head.body, "Request did not meet this resource's requirements.");
  EXPECT_FALSE(post->file);
  EXPECT_FALSE(get("/nothing", {}, Method::Post)) << "a POST to no file is the default 404";
  auto head = get("/", {}, Method::Head);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->head.status, 200u);

  auto plain = get("/assets/app.js");
  // Both validators depend on the file just written, so they are read from a first plain reply and
  // sent back in the cases below.
  const std::string etag = header(plain->head, "ETag"), modified = header(plain->head, "Last-Modified");
  ASSERT_FALSE(etag.empty());
  // Kept in a variable because the case headers are views. Text joined inside the table would be
  // gone before the request is made.
  const std::string etag_list = "\"x\", " + etag;
  EXPECT_TRUE(modified.ends_with(" GMT")) << modified;

  // The file has 10 bytes and both ends of a range are included: bytes=2-4 starts at 2 and has 3
  // bytes. A suffix of 4 starts at 10 - 4 = 6, and 8-100 is cut to 8-9. A start of 10 is already
  // past the last byte and gives 416. Several ranges, another unit or an outdated If-Range are not
  // errors and bring the whole file with 200.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    unsigned status;
    std::uint64_t offset, length;
    const char* content_range;
  } cases[] = {
      {"If-None-Match hit", {{"If-None-Match", etag}}, 304, 0, 0, ""},
      {"If-None-Match list", {{"If-None-Match", etag_list}}, 304, 0, 0, ""},
      {"If-None-Match miss", {{"If-None-Match", "\"x\""}}, 200, 0, 10, ""},
      {"If-Modified-Since", {{"If-Modified-Since", modified}}, 304, 0, 0, ""},
      {"range", {{"Range", "bytes=2-4"}}, 206, 2, 3, "bytes 2-4/10"},
      {"open range", {{"Range", "bytes=7-"}}, 206, 7, 3, "bytes 7-9/10"},
      {"suffix range", {{"Range", "bytes=-4"}}, 206, 6, 4, "bytes 6-9/10"},
      {"range past the end clamps", {{"Range", "bytes=8-100"}}, 206, 8, 2, "bytes 8-9/10"},
      {"unsatisfiable", {{"Range", "bytes=10-"}}, 416, 0, 0, "bytes */10"},
      {"several ranges: whole file", {{"Range", "bytes=0-1,4-5"}}, 200, 0, 10, ""},
      {"other unit: whole file", {{"Range", "lines=1-2"}}, 200, 0, 10, ""},
      {"If-Range stale: whole file", {{"Range", "bytes=2-4"}, {"If-Range", "\"old\""}}, 200, 0, 10, ""},
      {"If-Range current", {{"Range", "bytes=2-4"}, {"If-Range", etag}}, 206, 2, 3, "bytes 2-4/10"},
  };
  for (const auto& c : cases) {
    auto r = get("/assets/app.js", c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->head.status, c.status) << c.name;
    EXPECT_EQ(header(r->head, "Content-Range"), c.content_range) << c.name;
    // A file part goes with 200 and 206 alone. For 304 and 416 there is none, so the zero offset
    // and length in those rows are not compared.
    EXPECT_EQ(r->file.has_value(), c.status == 200 || c.status == 206) << c.name;
    if (r->file) {
      EXPECT_EQ(r->file->offset, c.offset) << c.name;
      EXPECT_EQ(r->file->length, c.length) << c.name;
    }
  }
}

// A wrong root is reported when it is opened, not later as a missing file on each request. It must
// exist and must be a directory.
TEST_F(StaticFilesTest, MissingRootIsAnError) {
  EXPECT_FALSE(static_files::StaticFiles::open(dir / "nothing"));
  EXPECT_FALSE(static_files::StaticFiles::open(root / "index.html")) << "not a directory";
}

}  // namespace
}  // namespace kt_app_lib::server
