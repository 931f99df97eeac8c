// The route tests' common ground: a temporary app root with a fresh SQLite database, the
// reserved accounts plus "jo" and "kim", and the HTTP server with the real route table on
// a free port of 127.0.0.1; with the small readers the tests share.
#pragma once

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_client.hpp"
#include "kit/serde.hpp"
#include "kt_app/api/api.hpp"
#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/db/secrets.hpp"
#include "kt_app_lib/db/user.hpp"
#include "kt_app_lib/server/server.hpp"
#include "kt_db/bootstrap.hpp"
#include "kt_util/fake_command_runner.hpp"
#include "test_server.hpp"
#include "test_util.hpp"

namespace app::test {

// The body of the "unauthorized" error.
inline constexpr const char* kUnauthorized = R"({"error":{"code":1,"message":"unauthorized"},"status":"error"})";

inline constexpr const char* kAdminPassword = "Admin-pass1!";
inline constexpr const char* kPassword = "Right-pass1!";
inline const std::string kSecret = std::string(64, 's') + "-only the first 64 bytes count";

// The member at `path` of a JSON text, as compact JSON; "<none>" when absent.
inline std::string at(const std::string& json, std::initializer_list<std::string_view> path) {
  auto v = kit::parse_json(json);
  if (!v) return "<not json>";
  const kit::Value* cur = &*v;
  for (auto key : path) {
    if (!cur->is_object()) return "<none>";
    cur = cur->find(key);
    if (!cur) return "<none>";
  }
  return kit::to_json(*cur);
}

// The error code of a reply; 0 for any other body (a success, a file).
inline std::int64_t code_of(const HttpReply& r) {
  auto c = at(r.body, {"error", "code"});
  return c.starts_with("<") ? 0 : std::stoll(c);
}

struct RouteApiOptions {
  // `deployment.rpi` set, so the host routes run their commands, and `commands` answers
  // them, the Python package installer's too, instead of the host.
  bool on_instrument = false;
  // Route tables served before the real one.
  std::vector<kt_app_lib::server::http::Configure> routes_before;
  // Files written under the app root before the server starts (relative path, content).
  std::vector<std::pair<std::string, std::string>> files;
  // Last changes to the settings before the state is made (a recipe's python, say).
  std::function<void(common::system::SystemSettings&)> settings = {};
};

class RouteApi : public ::testing::Test {
 protected:
  explicit RouteApi(const std::string& name, RouteApiOptions options = {}) : root(temp_root(name)) {
    auto settings = common::system::SystemSettings::defaults();
    settings.root = root.string();
    settings.deployment.rpi = options.on_instrument;
    settings.servers.http = {"127.0.0.1", 0};
    settings.servers.ws = {"127.0.0.1", 0};
    settings.deployment.secret_key.value = kSecret;
    for (const auto& [path, content] : options.files) write_file(root / path, content);
    if (options.settings) options.settings(settings);
    db_path = settings.database_path();
    EXPECT_TRUE(kt_db::maybe_create_database(db_path));
    ::setenv("KT_ADMIN_PASSWORD", kAdminPassword, 1);
    {
      auto conn = kt_app_lib::db::Connection::open(db_path);
      EXPECT_TRUE(kt_app_lib::db::user::maybe_create_reserved_users(*conn, kt_app_lib::db::Secrets(root / "local")));
      EXPECT_TRUE(kt_app_lib::db::user::create_new_user(*conn, "jo", kPassword));
      EXPECT_TRUE(kt_app_lib::db::user::create_new_user(*conn, "kim", kPassword));
    }
    state = kt_app_lib::new_app_state(settings, 64);
    if (options.on_instrument) {
      state->use_command_runner(commands);
      state->use_package_runner(commands);
    }
    auto routes = std::move(options.routes_before);
    routes.push_back(app::api::configure);
    server.emplace(state, std::move(routes));
    port = server->port();
  }
  ~RouteApi() override {
    server.reset();
    stdfs::remove_all(root);
  }

  // From 127.0.0.<from>: an address holds only a share of the password checks.
  HttpReply login(const std::string& user, const std::string& password, std::vector<std::string> headers = {},
                  int from = 1) {
    headers.push_back("Content-Type: application/json");
    return request(port, "POST", "/api/auth/login", headers,
                   R"({"username":")" + user + R"(","password":")" + password + R"("})", from);
  }
  // The "Cookie: ..." header of a fresh session of `user`.
  std::string session_of(const std::string& user, const std::string& password) {
    auto r = login(user, password);
    EXPECT_EQ(code_of(r), 0) << r.body;
    return "Cookie: " + cookie_of(r);
  }
  HttpReply get(const std::string& target, const std::string& cookie) { return request(port, "GET", target, {cookie}); }
  HttpReply post(const std::string& target, const std::string& cookie, const std::string& json) {
    return request(port, "POST", target, {cookie, "Content-Type: application/json"}, json);
  }
  // A multipart form of (headers, data) parts.
  HttpReply post_form(const std::string& target, const std::string& cookie,
                      const std::vector<std::pair<std::string, std::string>>& parts) {
    const std::string b = "kt-boundary-1234";
    std::string body;
    for (const auto& [headers, data] : parts) body += "--" + b + "\r\n" + headers + "\r\n\r\n" + data + "\r\n";
    body += "--" + b + "--\r\n";
    return request(port, "POST", target, {cookie, "Content-Type: multipart/form-data; boundary=" + b}, body);
  }
  static std::string users(std::int32_t id, const std::string& rest) { return "/api/users/" + std::to_string(id) + rest; }

  void exec(const std::string& sql) {
    auto conn = kt_app_lib::db::Connection::open(db_path);
    conn->raw().exec(sql);
  }
  std::int64_t scalar(const std::string& sql) {
    auto conn = kt_app_lib::db::Connection::open(db_path);
    SQLite::Statement s(conn->raw(), sql);
    return s.executeStep() ? s.getColumn(0).getInt64() : -1;
  }
  std::string text(const std::string& sql) {
    auto conn = kt_app_lib::db::Connection::open(db_path);
    SQLite::Statement s(conn->raw(), sql);
    return s.executeStep() && !s.getColumn(0).isNull() ? s.getColumn(0).getString() : "<null>";
  }
  std::int32_t id_of(const std::string& name) {
    return static_cast<std::int32_t>(scalar("SELECT id FROM user WHERE username = '" + name + "'"));
  }
  // The audit rows of `event` written for `user`.
  std::int64_t events(const std::string& event, std::int32_t user) {
    return scalar("SELECT count(*) FROM log_event WHERE event = '" + event + "' AND user_id = " + std::to_string(user));
  }

  stdfs::path root;
  stdfs::path db_path;
  std::shared_ptr<kt_util::FakeCommandRunner> commands = std::make_shared<kt_util::FakeCommandRunner>();
  kt_app_lib::AppState state;
  std::optional<TestServer> server;
  std::uint16_t port = 0;
};

// With sessions of jo, kim and the administrator logged in at the start.
class SignedInApi : public RouteApi {
 protected:
  explicit SignedInApi(const std::string& name, RouteApiOptions options = {}) : RouteApi(name, std::move(options)) {
    jo = id_of("jo");
    kim = id_of("kim");
    admin = id_of("admin");
    jo_cookie = session_of("jo", kPassword);
    kim_cookie = session_of("kim", kPassword);
    admin_cookie = session_of("admin", kAdminPassword);
  }

  std::int32_t jo = 0, kim = 0, admin = 0;
  std::string jo_cookie, kim_cookie, admin_cookie;
};

}  // namespace app::test
