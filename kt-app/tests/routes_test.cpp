// The whole route table: every route's method, path, name and access rule in the order
// the server matches them, then each rule walked through the running server with a
// standard account and an administrator; and the answers of paths that match no route.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api_fixture.hpp"

namespace app::test {
namespace {

namespace http = kt_app_lib::server::http;
using http::Access;
using http::Method;


// One row of the table. call reads only method and path, so a row can also be made up on the spot
// for a single request; access decides in the rule test whether jo must be refused, must be
// admitted or is not asked at all.
struct Expected {
  Method method;
  const char* path;
  Access access;
  const char* name = nullptr;
};

// In registration order.
const std::vector<Expected> kTable = {
    {Method::Post, "/api/auth/login", Access::Open},
    {Method::Post, "/api/auth/logout", Access::Open},
    {Method::Post, "/api/auth/password/reset", Access::Open},
    {Method::Get, "/api/auth/password/reset", Access::Open},
    {Method::Post, "/api/auth/register", Access::Open},
    {Method::Post, "/api/auth/registration/code", Access::Open},

    {Method::Get, "/api/app/containers/types", Access::Session},
    {Method::Post, "/api/app/container/create/{user_id}", Access::PathUser},
    {Method::Get, "/api/app/devices/types", Access::Session},
    {Method::Post, "/api/app/device/add/{user_id}", Access::PathUser},
    {Method::Get, "/api/app/device/sim/{user_id}", Access::PathUser},
    {Method::Post, "/api/app/device/sim/{user_id}", Access::PathUser},
    {Method::Get, "/api/app/factory/mock/{mock_setup}", Access::Session},
    {Method::Get, "/api/app/params/{user_id}", Access::PathUser},
    {Method::Post, "/api/app/params/{user_id}", Access::PathUser},
    {Method::Post, "/api/app/recipe/activate", Access::Session},
    {Method::Get, "/api/app/recipe/status", Access::Session},
    {Method::Post, "/api/app/recipe/queue/{user_id}", Access::PathUser},
    {Method::Post, "/api/app/recipe/data/{user_id}", Access::PathUser},
    {Method::Post, "/api/app/recipe/input/{user_id}", Access::PathUser},
    {Method::Post, "/api/app/sandbox/{user_id}/update", Access::PathUser},
    {Method::Post, "/api/app/setup/activate", Access::Session},
    {Method::Get, "/api/app/setup/{user_id}", Access::PathUser},
    {Method::Post, "/api/app/setup/clear/{user_id}", Access::PathUser},

    {Method::Get, "/api/system/libraries", Access::Session},
    {Method::Post, "/api/system/libraries/upload", Access::Permission},
    {Method::Post, "/api/system/libraries/delete", Access::Permission},
    {Method::Get, "/api/system/libraries/file", Access::Session},
    {Method::Get, "/api/system/logs", Access::Session},
    {Method::Post, "/api/system/logs/batch", Access::Session, "batch_modify_system_logs"},
    {Method::Get, "/api/system/logs/download", Access::Session, "download_system_logs"},
    {Method::Post, "/api/system/application/quit", Access::Session},
    {Method::Post, "/api/system/application/restart", Access::Session},
    {Method::Post, "/api/system/application/settings", Access::Administrator},
    {Method::Post, "/api/system/application/update/source", Access::Permission},
    {Method::Post, "/api/system/python/package/upload", Access::Permission},
    {Method::Get, "/api/system/python/packages", Access::Session},
    {Method::Get, "/api/system/networks/available", Access::Session},
    {Method::Post, "/api/system/networks/connect", Access::Session},
    {Method::Post, "/api/system/datetime/update", Access::Permission},
    {Method::Post, "/api/system/admin/password/reset", Access::Administrator},
    {Method::Post, "/api/system/shutdown", Access::Session},
    {Method::Post, "/api/system/restart", Access::Session},
    {Method::Get, "/api/system", Access::Session},

    {Method::Get, "/api/users/{user_id}/{models}", Access::PathUser},
    {Method::Post, "/api/users/{user_id}/{models}", Access::PathUser},
    {Method::Post, "/api/users/{user_id}/{models}/save", Access::PathUser},
    {Method::Post, "/api/users/{user_id}/{models}/save/{model_id}", Access::PathUser},
    {Method::Post, "/api/users/{user_id}/{models}/batch", Access::PathUser, "batch_modify_users_models"},
    {Method::Get, "/api/users/{user_id}/{models}/download", Access::PathUser, "download_users_models"},
    {Method::Post, "/api/users/{user_id}/{models}/upload", Access::PathUser},
    {Method::Get, "/api/users/{user_id}/{models}/{model_id}", Access::PathUser},
    {Method::Get, "/api/users", Access::Administrator},

    {Method::Get, "/api/{models}", Access::Session},
    {Method::Get, "/api/{models}/{model_id}", Access::Session},
};

// Gives the table test words to compare and print in place of enum values. The strings must stay
// distinct: two rules sharing a name, or both falling through to "?", would pass as equal. The
// switch has no default, which lets a compiler warn about a rule without its own case.
const char* access_name(Access a) {
  switch (a) {
    case Access::Open: return "open";
    case Access::Session: return "session";
    case Access::PathUser: return "path user";
    case Access::Administrator: return "administrator";
    case Access::Permission: return "permission";
  }
  return "?";
}

// Adds to the signed-in fixture, whose port, accounts and cookies the tests use, the step from a
// table row to a request: fill makes a real path of the pattern and call sends it.
class RouteTable : public SignedInApi {
 protected:
  RouteTable() : SignedInApi("routes") {}

  // `path` with its placeholders filled: the account `user` for {user_id}.
  static std::string fill(std::string path, std::int32_t user) {
    const std::map<std::string, std::string> values = {
        {"{user_id}", std::to_string(user)}, {"{models}", "setups"}, {"{model_id}", "1"}, {"{mock_setup}", "1"}};
    // No value contains a brace, so a replaced placeholder is not found again and the search ends.
    // For user 5, /api/users/{user_id}/{models}/save/{model_id} becomes
    // /api/users/5/setups/save/1; a path without placeholders comes back unchanged.
    for (const auto& [ph, value] : values)
      for (auto at = path.find(ph); at != std::string::npos; at = path.find(ph)) path.replace(at, ph.size(), value);
    return path;
  }
  // The account in the path and the account behind the cookie are separate arguments, so a test
  // can send one account to another's path. user has no effect on a path without {user_id}. A POST
  // carries an empty JSON object, a GET no body.
  HttpReply call(const Expected& e, std::int32_t user, const std::string& cookie) {
    const std::string method(http::method_name(e.method));
    return request(port, method, fill(e.path, user), {cookie, "Content-Type: application/json"},
                   e.method == Method::Post ? "{}" : "");
  }
};

// Compares position by position, since order matters between patterns that fit the same path:
// /api/users/5/setups/download fits both the download route and the {model_id} route after it. A
// route added in the middle of configure needs its row at the same place in kTable.
TEST_F(RouteTable, RegistersEveryRouteInOrderWithItsNameAndAccess) {
  http::RouteConfig table;
  app::api::configure(table);
  const auto entries = table.entries();
  // Fatal, because the loop indexes entries by the size of kTable and would run past the end of a
  // shorter list.
  ASSERT_EQ(entries.size(), kTable.size());
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    const auto& want = kTable[i];
    const auto& got = entries[i];
    const std::string what = std::to_string(i) + ": " + std::string(http::method_name(want.method)) + " " + want.path;
    EXPECT_EQ(got.method, want.method) << what;
    EXPECT_EQ(got.path, want.path) << what;
    EXPECT_STREQ(access_name(got.access), access_name(want.access)) << what;
    EXPECT_EQ(got.name.value_or(""), want.name ? want.name : "") << what;
  }
}

// Every route whose body hashes or checks a password runs on the password checks, and no
// other does.
TEST_F(RouteTable, EveryPasswordRouteRunsOnThePasswordChecks) {
  http::RouteConfig table;
  app::api::configure(table);
  std::vector<std::string> checking;
  for (const auto& e : table.entries())
    if (e.checks_password) checking.push_back(std::string(http::method_name(e.method)) + " " + e.path);
  // Compared as an ordered list, so the expected routes stand in registration order. The GET on
  // the same reset path is not among them, which is why the method is part of each string.
  EXPECT_EQ(checking, (std::vector<std::string>{"POST /api/auth/login", "POST /api/auth/password/reset",
                                                "POST /api/auth/register", "POST /api/system/admin/password/reset"}));
}

// A standard account is refused what its rule keeps from it (another account's path, the
// administrator's routes, the permissions it lacks) and let through the rest; the
// administrator is let through everything, other accounts' paths included. "Let
// through" means the body answered: anything but the refusal, a 404 or a 405.
TEST_F(RouteTable, EachRuleRefusesAndAdmitsWhomItShould) {
  ASSERT_NE(port, 0);
  // A Permission route depends on what the account is allowed, so jo's permissions are cleared
  // first; with one left on, jo_refused below could be wrong for its rows.
  exec("UPDATE user_permissions SET can_update_application = 0, can_modify_hub_datetime = 0, "
       "can_delete_recipe_logs = 0, can_download_recipe_logs = 0, can_modify_recipes = 0, "
       "can_modify_libraries = 0 WHERE user_id = " + std::to_string(jo));
  const auto admitted = [](const HttpReply& r) { return r.body != kUnauthorized && r.status != 404 && r.status != 405; };
  for (const auto& e : kTable) {
    if (e.access == Access::Open) continue;
    const std::string what = std::string(http::method_name(e.method)) + " " + e.path;
    // Session asks for no more than being signed in. PathUser refuses because the path below names
    // kim, Administrator because jo is a standard account, Permission because of the update above.
    const bool jo_refused = e.access != Access::Session;
    const auto as_jo = call(e, kim, jo_cookie);
    EXPECT_EQ(as_jo.body == kUnauthorized, jo_refused) << what << " as jo: " << as_jo.status << " " << as_jo.body;
    if (!jo_refused) {
      EXPECT_TRUE(admitted(as_jo)) << what << " as jo: " << as_jo.status << " " << as_jo.body;
    }
    // The path now names jo while the cookie is the administrator's, so PathUser rows again reach
    // for another account.
    const auto as_admin = call(e, jo, admin_cookie);
    EXPECT_TRUE(admitted(as_admin)) << what << " as admin: " << as_admin.status << " " << as_admin.body;
    // As a browser does: the administrator's password reset renews the session that made
    // it and ends the cookie it came with.
    if (const std::string set = as_admin.header("set-cookie"); !set.empty() && !set.starts_with("sessionid=;"))
      admin_cookie = "Cookie: " + cookie_of(as_admin);
  }
  // The loop sends jo only to kim's paths; this request shows that the same rule admits jo to jo's
  // own.
  const auto own = call({Method::Get, "/api/app/setup/{user_id}", Access::PathUser}, jo, jo_cookie);
  EXPECT_TRUE(admitted(own)) << "jo's own path: " << own.body;
  // fill writes account numbers only, so the path with L in the account's place is sent directly.
  const auto lab = request(port, "GET", "/api/app/setup/L", {jo_cookie});
  EXPECT_TRUE(admitted(lab)) << "the lab's path: " << lab.body;
}

// Paths that match no route, methods a resource lacks, and the last scope's catch-all.
TEST_F(RouteTable, UnmatchedPathsAndMethods) {
  ASSERT_NE(port, 0);
  // status chooses what else is checked: allow for a 405, code for a 200; elsewhere those fields
  // are fillers. /api/users/5 has the shape of /api/{models}/{model_id} and still must end in 404,
  // as must /api/system/ with its trailing slash. /api/xyz does reach /api/{models}, so it gets a
  // 200 whose body carries code 7. HEAD is allowed on /api/system but not on the mock route, which
  // allows GET alone.
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
    const char* allow;  // for a 405
    std::int64_t code;  // of a 200
  } cases[] = {
      {"GET", "/api/auth/login", 405, "POST", 0},
      {"HEAD", "/api/app/factory/mock/1", 405, "GET", 0},
      {"DELETE", "/api/system", 405, "GET, HEAD", 0},
      {"GET", "/api/system/", 404, "", 0},
      {"GET", "/api/users/5", 404, "", 0},
      {"GET", "/api/a/b/c/d", 404, "", 0},
      {"GET", "/api/xyz", 200, "", 7},
  };
  for (const auto& c : cases) {
    // Sent as the administrator, so a refusal by an access rule cannot take the place of the
    // answer under test.
    auto r = request(port, c.method, c.path, {admin_cookie});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    if (c.status == 405) {
      EXPECT_EQ(r.header("allow"), c.allow) << c.method << " " << c.path;
      EXPECT_EQ(r.body, "") << c.method << " " << c.path;
    }
    if (c.status == 404) {
      EXPECT_EQ(r.body, "") << c.method << " " << c.path;
    }
    if (c.status == 200) {
      EXPECT_EQ(code_of(r), c.code) << c.method << " " << c.path << ": " << r.body;
    }
  }
  // The system page and the public models answer at their exact paths.
  EXPECT_EQ(code_of(get("/api/system", admin_cookie)), 0);
  EXPECT_EQ(code_of(get("/api/setups", jo_cookie)), 0);
}

}  // namespace
}  // namespace app::test
