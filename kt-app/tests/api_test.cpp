// The HTTP server with the real route table, over real sockets on 127.0.0.1 and a real
// SQLite file: login and logout, the session check of every route, the method check,
// the static front end, the cross-site check, the body limits and budget, the framing
// and the Host rule; with the WebSocket server beside it, the lifetime and revocation of
// sessions, the kept session key and the login's answers to database failures and
// unknown names.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "accepted_sockets.hpp"
#include "http_client.hpp"
#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kit/time.hpp"
#include "kt_app/api/api.hpp"
#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/db/secrets.hpp"
#include "kt_app_lib/db/user.hpp"
#include "kt_app_lib/handlers/response.hpp"
#include "kt_app_lib/server/server.hpp"
#include "kt_app_lib/web/request/password.hpp"
#include "kt_db/bootstrap.hpp"
#include "kt_events/events.hpp"
#include "kt_util/fake_command_runner.hpp"
#include "kt_util/password.hpp"
#include "kt_ws/server.hpp"
#include "ws_client.hpp"
#include "api_fixture.hpp"

namespace app::test {
namespace {

namespace http = kt_app_lib::server::http;
namespace cookie = kt_app_lib::server::cookie;
using kt_app_lib::db::Connection;

// Served as the front end's index page, so the tests can compare whole replies and slices of them.
// It is 33 bytes long: a HEAD must report 33, and bytes 2 to 8 inclusive are the word "doctype".
constexpr const char* kIndex = "<!doctype html><title>lab</title>";

// Holds request workers inside a route body until opened. The wait has a deadline, so a
// server that wrongly sends another request to a held worker fails the test, never hangs.
struct Gate {
  // Guards `inside` and `open`. The same mutex goes with `changed`, so a change of either value
  // cannot slip in between a waiter's check and its sleep.
  std::mutex mutex;
  // Signalled in both directions: a worker that enters tells the test that `inside` has grown, and
  // the test tells the workers that `open` has changed. With both kinds of waiter on one variable,
  // each signal has to be notify_all.
  std::condition_variable changed;
  // The workers held at this moment, not a running total: the handler adds one on entry and takes
  // one off after its wait, whether the gate opened or the wait timed out.
  unsigned inside = 0;
  bool open = false;
};
// The route bodies are captureless functions, so they reach the gate through this function-local
// static. There is one gate for the process and its state outlives a test, which is why a test
// that holds workers sets `open` to false first.
Gate& gate() {
  static Gate g;
  return g;
}

// Answers the account the server found in the request's session, as JSON, so a test can tell whose
// session was accepted. An error from the session is passed on as the reply instead of being
// turned into a status here. It is registered twice, for a worker and for the I/O thread, so both
// paths can be compared with one body.
http::Reply me(http::Context& ctx) {
  auto user = ctx.session.user();
  if (!user) return std::unexpected(user.error());
  return kt_app_lib::web::HttpResponse{200, "application/json", user->to_json(), {}};
}

// Registered as a worker route and as a non-blocking one, so that a test can require the same
// reply to an escaped exception whichever thread ran the body.
http::Reply boom(http::Context&) { throw std::runtime_error("boom"); }

// Routes of the tests themselves, registered before the real table: one that needs a
// session and answers its account (on a request worker and, non-blocking, on the I/O
// thread), one that queues an audit event, one that holds its worker at the gate, an
// upload route that answers the size of its body, two whose bodies throw and one whose
// reply has a header too large to send.
void test_routes(http::RouteConfig& config) {
  // The paths below are relative to this scope, so "/me" is served as /api/test/me. Each
  // registration names its access rule. Those here all ask for a session, so the walk over the
  // table that expects refusals covers them too.
  config.scope("/api/test")
      .route(http::Method::Get, "/me", http::Access::Session, me)
      .nonblocking_route(http::Method::Get, "/me/quick", http::Access::Session, me)
      .route(http::Method::Get, "/hold", http::Access::Session,
             [](http::Context&) -> http::Reply {
               // Held from the count to the end of the body. The wait gives the mutex up while it
               // sleeps and takes it back before it returns, so both changes of `inside` happen
               // under the lock.
               std::unique_lock lock(gate().mutex);
               // Counted and announced before the wait, because the test sleeps until `inside`
               // equals the number of request workers. Announcing after the wait would leave the
               // test waiting for workers that are themselves waiting for it.
               ++gate().inside;
               gate().changed.notify_all();
               // The condition is tested before the first sleep and after each wake, so an already
               // open gate lets the request straight through and a spurious wake does not. After
               // 10 s the worker goes on with the gate still shut, and the request is answered all
               // the same.
               gate().changed.wait_for(lock, std::chrono::seconds(10), [] { return gate().open; });
               --gate().inside;
               return kt_app_lib::web::HttpResponse{200, "application/json", "{}", {}};
             })
      .upload_route(http::Method::Post, "/upload", http::Access::Session, kt_app_lib::web::multipart::kFormHeld,
                    [](http::Context& ctx) -> http::Reply {
                      // Adds up what arrives and keeps none of it, so an 8,000,000 byte upload
                      // needs one 64 KiB buffer here. The total is the reply: a chunked body of
                      // 70,000 bytes answers "70000", which shows that the chunk framing was taken
                      // off before the route saw the data.
                      std::size_t size = 0;
                      std::array<char, 65536> piece;
                      for (;;) {
                        auto got = ctx.body->read(piece);
                        // A failed read ends the request with an error. Without this the loop
                        // would have no size to add, and a cut-off upload could be mistaken for a
                        // short one.
                        if (!got) return std::unexpected(kt_app_lib::error::Error::generic(got.error()));
                        // A read of zero bytes marks the end of the body. It is the loop's one
                        // successful way out.
                        if (*got == 0) break;
                        size += *got;
                      }
                      return kt_app_lib::web::HttpResponse{200, "text/plain", std::to_string(size), {}};
                    })
      .route(http::Method::Get, "/boom", http::Access::Session, boom)
      .route(http::Method::Get, "/huge-header", http::Access::Session,
             [](http::Context&) -> http::Reply {
               // 70,000 bytes in a single header field make a reply whose head cannot be sent. The
               // server is expected to answer 500 in its place and to log "reply not sent: ",
               // which the registration test counts.
               return kt_app_lib::web::HttpResponse{200, "application/json", "{}", {{"X-Huge", std::string(70'000, 'h')}}};
             })
      .nonblocking_route(http::Method::Get, "/boom/quick", http::Access::Session, boom)
      .route(http::Method::Post, "/audit", http::Access::Session, [](http::Context& ctx) -> http::Reply {
        kt_app_lib::handlers::HandlerResponse r;
        // The account is taken without a check because the route's Session access has already
        // turned away requests that have none. The event is only collected in the response object
        // at this point.
        r.push_user_log_event({ctx.session.user()->id, kt_app_lib::db::log_event::UserLogEventType::ChangedRole, "queued"});
        // Hands the collected event to the application's queue. The reply does not wait for the
        // row to reach the database, so a test that looks for it has to poll instead of reading
        // once.
        if (auto queued = r.queue_log_events(kt_app_lib::web::request::queue_handle(ctx.app)); !queued)
          return std::unexpected(queued.error());
        // Success means that the event was queued. The row itself may still be on its way when the
        // client reads this.
        return kt_app_lib::web::HttpResponse{200, "application/json", "{}", {}};
      });
}

// Sends a WebSocket upgrade request and reads the reply's head (and, unless it is 101,
// the body up to the close).
HttpReply upgrade(std::uint16_t port, const std::string& cookie_header, const std::string& more_headers = {}) {
  // Stays as it is on each early return, so a failed connect and a reply cut off in its head look
  // the same to the caller: neither can be mistaken for 101, 200 or 403.
  HttpReply r;
  int fd = -1;
  try {
    fd = connect_loopback(port);
  } catch (const std::runtime_error&) {
    return r;  // no server: the empty reply
  }
  // A complete upgrade request for this port. The key is one fixed value because the accept value
  // computed from it is not checked here; the callers look at the status and at the body of a
  // refusal.
  std::string raw = "GET /ws/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // Both extras are whole header lines without their line end, and an empty string adds nothing.
  // An empty line added here would end the head early and cut off the headers after it.
  if (!cookie_header.empty()) raw += cookie_header + "\r\n";
  if (!more_headers.empty()) raw += more_headers + "\r\n";
  raw += "\r\n";
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  // Two ways to finish. An accepted upgrade keeps its connection open, so waiting for a close
  // would hang and the loop must stop at the end of the head. A refusal is read until the peer
  // closes or an error occurs, which brings its body in whole.
  for (;;) {
    const auto head_end = in.find("\r\n\r\n");
    // The status sits at a fixed place: in "HTTP/1.1 101 ..." the version and the space take
    // offsets 0 to 8 and the code offsets 9 to 11. Hence at least 12 bytes are needed before the
    // comparison.
    if (head_end != std::string::npos && in.size() >= 12 && in.compare(9, 3, "101") == 0) break;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end = in.find("\r\n\r\n");
  // The connection ended before a full head had arrived. The size test also keeps the substr and
  // the number conversion below from running on a line too short to hold a status.
  if (end == std::string::npos || in.size() < 12) return r;
  // "HTTP/1.1 403 ..." gives 403. The body starts four bytes after the place found above, past the
  // blank line that ends the head.
  r.status = static_cast<unsigned>(std::stoul(in.substr(9, 3)));
  r.body = in.substr(end + 4);
  return r;
}

// A wall clock for the whole process that tests move by hand; safe to read from the
// servers' threads.
class TestClock final : public kit::time::Clock {
 public:
  // Starts at the real time, so what was stamped before the clock was swapped is not suddenly far
  // in the past or future. From here time stands still until advance is called, which lets a test
  // stop exactly on a limit.
  TestClock() : now_(kit::time::SystemClock().now_ms()) { kit::time::set_clock(this); }
  // Takes the clock out of use before `now_` goes. The object lives in the test body while the
  // fixture's servers run on until the fixture's destructor, so a pointer left registered would
  // dangle under them.
  ~TestClock() override { kit::time::set_clock(nullptr); }
  kit::time::Millis now_ms() const override { return now_.load(); }
  // Relative and cumulative: advancing by 59,000 and then by 1,000 ends a minute after the start.
  // It is one atomic addition, so a server thread reads the time before it or after it and nothing
  // in between.
  void advance(kit::time::Millis d) { now_ += d; }

 private:
  std::atomic<kit::time::Millis> now_;
};

// Counts the password checks of the process, doing them as the real hasher does.
class CountingHasher final : public kt_util::password::PasswordHasher {
 public:
  // Replaces the hasher for the whole process, so checks made on the server's own threads are
  // counted too. The destructor unregisters it for the same reason as with the clock: the servers
  // outlive the test body.
  CountingHasher() { kt_util::password::set_hasher(this); }
  ~CountingHasher() override { kt_util::password::set_hasher(nullptr); }
  // Not counted. The tests ask how many password checks a login costs, and making a new hash is
  // not a check.
  std::string encode(std::string_view password, std::string_view salt, std::uint32_t iterations) const override {
    return real_.encode(password, salt, iterations);
  }
  std::expected<bool, kt_util::password::HasherError> verify(std::string_view password,
                                                             std::string_view stored) const override {
    // Counted before the work starts, so a check that ends in an error counts as well.
    ++checks;
    return real_.verify(password, stored);
  }
  // Mutable because verify is const in the interface, and atomic because it is called from the
  // server's threads. A test reads it before and after a request and compares the difference.
  mutable std::atomic<int> checks{0};

 private:
  // Does the actual hashing, so hashes stored before the swap still verify and the login answers
  // stay what they would be without the counter.
  kt_util::password::PBKDF2HasherKt real_;
};

// Collects the log lines of the process while it lives.
class LogCapture {
 public:
  // Owns copies of the texts. A line is kept long after the log call that produced it has
  // returned, so it must not point into that call's record.
  struct Line {
    kit::log::Level level;
    std::string target;
    std::string message;
  };
  LogCapture() {
    // Lets the informational lines through. The request log test and the session key test both
    // read lines of that kind.
    kit::log::set_filter("info");
    kit::log::set_capture([this](const kit::log::Record& r) {
      // The callback runs on whichever thread logs, so the servers' threads and the test's own can
      // arrive here together.
      std::lock_guard lock(mutex_);
      lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
  // Puts an empty callback in place before `mutex_` and `lines_` are destroyed. The old one points
  // to this object and would be called by the next log line of a server that is still running.
  ~LogCapture() { kit::log::set_capture({}); }
  // A copy, made under the lock, so the caller can go through it while the servers keep logging.
  // It is a snapshot: lines written later are not in it.
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count(kit::log::Level level, const std::string& part) {
    // Counts lines of exactly this level, not of this level and above, whose message contains
    // `part` anywhere. The count covers everything since the capture began, so a second failure of
    // one kind in a test is expected as 2 and not as 1.
    std::size_t n = 0;
    for (const auto& l : lines())
      if (l.level == level && l.message.find(part) != std::string::npos) ++n;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

// The fixture of these tests: the route tests' common ground with the test routes put before the
// real table and two files for the static front end. A WebSocket server can be added with
// start_ws. It shares the state, the cookie key and the database file with the HTTP server, so a
// login, logout or lock on one side must show on the other.
class Api : public RouteApi {
 protected:
  // The braces fill RouteApiOptions by position: the instrument switch, the route tables that come
  // first, then the files. A field added in the middle of that struct would shift the meaning of
  // these values.
  explicit Api(bool on_instrument = false)
      : RouteApi("api", {on_instrument, {test_routes},
                         {{"static/spa/index.html", kIndex}, {"static/spa/api/nothing", "a file the route table hides"}}}) {}
  ~Api() override {
    // The HTTP server stops first, then the WebSocket server, and the base destructor removes the
    // app root last, when neither can still use the database in it. The base resets `server`
    // again, which does nothing to an empty optional.
    server.reset();
    {
      // The shutdown is a coroutine, so it gets an I/O context of its own. run() returns when the
      // coroutine has finished, which makes this block a plain blocking call. It must come before
      // the join, as the server thread does not return until it has been told to stop.
      boost::asio::io_context io;
      boost::asio::co_spawn(io, ws_slot.shutdown(), boost::asio::detached);
      io.run();
    }
    // Tests that did not call start_ws have no thread to join. For the others the join is
    // required: destroying a std::thread that is still joinable ends the process.
    if (ws_server.joinable()) ws_server.join();
  }

  // Starts the WebSocket server beside the HTTP server, as the process does: the same
  // cookie key, the same database.
  void start_ws() {
    // Shared with the server thread, which outlives this call.
    auto bound = std::make_shared<std::promise<std::uint16_t>>();
    // Taken before the thread starts, so this side holds its end of the promise whatever the
    // server does first.
    auto port_future = bound->get_future();
    // `bound` is captured by value: the shared pointer keeps the promise alive for the listening
    // callback and for the second set_value, both of which may run after start_ws has returned.
    // `this` may be captured because the destructor joins the thread before the members go.
    ws_server = std::thread([this, bound] {
      kt_ws::server::Options options;
      // Made from the same key and the same database file as the HTTP server's sessions. With
      // another key a cookie from a login would not open here; with another file a logout recorded
      // by the HTTP server would go unseen.
      options.sessions = std::make_shared<kt_ws::access::CookieSessions>(state->cookie_key(), db_path);
      // The pages of the HTTP server on its real port (the settings ask for any port).
      options.origin_allowed = kt_ws::access::HttpPages("127.0.0.1", port);
      options.on_listening = [bound](std::uint16_t p) { bound->set_value(p); };
      // Blocks this thread for the server's whole life. It comes back after the shutdown in the
      // destructor, or early when the server could not start.
      kt_ws::server::Server::run(state, ws_slot, std::move(options));
      try {
        // Two cases meet here. If the server never listened, the promise is still empty, and 0
        // frees the waiting start_ws. If it did listen, the promise already holds the port and
        // set_value throws future_error, which is the normal course and is dropped.
        bound->set_value(0);  // it never listened
      } catch (const std::future_error&) {
      }
    });
    // Waits until the server accepts connections, so a test can connect as soon as start_ws
    // returns. A port of 0 means that it never listened, which the tests check before they go on.
    ws_port = port_future.get();
  }
  // The status and body of a WebSocket upgrade with `cookie_header` ("Cookie: ..." or
  // empty); an accepted upgrade (101) is closed at once.
  HttpReply upgrade(const std::string& cookie_header, const std::string& more_headers = {}) {
    // The qualified name is needed: inside the class, `upgrade` means this member, which has no
    // port parameter.
    return app::test::upgrade(ws_port, cookie_header, more_headers);
  }
  // A new account `name` with the password "Right-pass1!"; its id.
  std::int32_t new_account(const std::string& name) {
    {
      // In a block of its own so that this connection is closed before id_of opens another one to
      // read the id back.
      auto conn = Connection::open(db_path);
      EXPECT_TRUE(kt_app_lib::db::user::create_new_user(*conn, name, "Right-pass1!")) << name;
    }
    return id_of(name);
  }
  // Runs `sql` with every %ID% in it replaced by `id`.
  void exec_for(std::string sql, std::int32_t id) {
    // Searches from the start again after each replacement. It ends because the decimal id put in
    // cannot contain the four characters of the placeholder. The statement that deletes an
    // account, for one, holds several of them.
    for (auto at = sql.find("%ID%"); at != std::string::npos; at = sql.find("%ID%")) sql.replace(at, 4, std::to_string(id));
    exec(sql);
  }
  // A WebSocket of the session `cookie_header` ("Cookie: ...") that has joined the lab
  // as `account`.
  std::unique_ptr<kt_ws::test::Client> lab_socket(const std::string& cookie_header, std::int32_t account) {
    // Returned through a pointer so that the caller decides when the socket closes; tests keep one
    // open while something else ends its session.
    auto c = std::make_unique<kt_ws::test::Client>();
    // The client wants the bare cookie, so the part up to the first space goes: "Cookie:
    // sessionid=abc" becomes "sessionid=abc".
    const auto value = cookie_header.substr(cookie_header.find(' ') + 1);
    // The connect and the send report an error as a true value, so EXPECT_FALSE means that they
    // worked.
    EXPECT_FALSE(c->connect(ws_port, {.cookie = value}));
    // The server sends one "joined" frame as soon as the socket opens. It is read away here,
    // otherwise the next read would take it for the answer to the join request below.
    EXPECT_TRUE(c->read_frame("joined"));
    EXPECT_FALSE(c->send(R"({"request":"join","payload":{"user_id":"L","app_user_id":")" + std::to_string(account) +
                         R"("}})"));
    // The second "joined" frame answers the request. Its payload must name "L", the lab, which
    // shows that the socket follows the lab's state and not the account's own.
    auto joined = c->read_frame("joined");
    EXPECT_TRUE(joined && joined->payload == R"({"user_id":"L"})") << "joined the lab";
    return c;
  }

  // Given to the server when it runs and used by the destructor to stop that same run. It is a
  // member because both sides need it for as long as the thread lives.
  kt_app_lib::server::ServerShutdownHandle ws_slot;
  std::thread ws_server;
  // Stays 0 until start_ws has succeeded.
  std::uint16_t ws_port = 0;
};

// Follows one session from login to logout: the login's cookie opens a session route, the logout
// takes the cookie back, and each of the two leaves exactly one audit row. The login body is
// compared as a whole text, so a change in member order or in a member's type shows up, such as
// `user_id` being text in the data but a number in the permissions.
TEST_F(Api, AdminLogsInAndOut) {
  ASSERT_NE(port, 0);
  const auto admin = id_of("admin");
  auto in = login("admin", kAdminPassword);
  EXPECT_EQ(in.status, 200u);
  EXPECT_EQ(in.header("content-type"), "application/json");
  // The two attributes matter apart from the value: HttpOnly keeps scripts from reading the
  // cookie, and SameSite=Lax keeps a browser from attaching it to cross-site POSTs.
  const std::string set = in.header("set-cookie");
  EXPECT_TRUE(set.starts_with("sessionid=")) << set;
  EXPECT_NE(set.find("; HttpOnly"), std::string::npos) << set;
  EXPECT_NE(set.find("; SameSite=Lax"), std::string::npos) << set;
  const std::string id = std::to_string(admin);
  EXPECT_EQ(in.body, R"({"data":{"login":true,"user_id":")" + id +
                         R"(","username":"admin","is_admin":true,"token":null,"permissions":{"id":1,)"
                         R"("can_update_application":true,"can_modify_hub_datetime":true,"can_delete_recipe_logs":true,)"
                         R"("can_download_recipe_logs":true,"can_modify_recipes":true,"can_modify_libraries":true,)"
                         R"("user_id":)" + id + R"(},"settings":{"id":1,"user_id":)" + id +
                         R"(}},"message":"successful login for user: admin, user_id: )" + id +
                         R"(","status":"success"})");
  EXPECT_EQ(events("login", admin), 1);

  // cookie_of gives the name and value without the attributes, which is what a browser sends back.
  const std::string session = "Cookie: " + cookie_of(in);
  auto me = request(port, "GET", "/api/test/me", {session});
  EXPECT_EQ(me.status, 200u);
  EXPECT_EQ(me.body, R"({"id":)" + id + R"(,"username":"admin","is_admin":true,"is_anonymous":false})");
  EXPECT_FALSE(me.has("set-cookie")) << "an unchanged session is not sent again";

  auto out = request(port, "POST", "/api/auth/logout", {session});
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.body, R"({"message":"logged out user","status":"success"})");
  // An empty value with Max-Age=0 tells the browser to delete its copy. Closing the session on the
  // server alone would leave the old cookie in use.
  EXPECT_TRUE(out.header("set-cookie").starts_with("sessionid=; Max-Age=0")) << out.header("set-cookie");
  EXPECT_EQ(events("logout", admin), 1);

  // The browser dropped the cookie: a second logout answers the same and writes nothing.
  auto again = request(port, "POST", "/api/auth/logout");
  EXPECT_EQ(again.body, R"({"message":"logged out user","status":"success"})");
  EXPECT_EQ(events("logout", admin), 1);
}

// Builds the same route table as the server and walks it, so a route added later is covered
// without a change here. For each route the access rule is compared with the list of open ones,
// and each route that is not open is then called over a real socket with four kinds of missing or
// unusable session.
TEST_F(Api, EveryRouteButTheOpenOnesRefusesWithoutASession) {
  ASSERT_NE(port, 0);
  // The table as the server has it (the test routes first, so the walk is never empty).
  http::RouteConfig table;
  test_routes(table);
  app::api::configure(table);
  // The comparison works in both directions. A new route registered as open fails until it is
  // added here, and a route listed here fails if it has come to need a session.
  const std::set<std::string> open = {"POST /api/auth/login", "POST /api/auth/logout",
                                      "POST /api/auth/password/reset", "GET /api/auth/password/reset",
                                      "POST /api/auth/register", "POST /api/auth/registration/code"};
  // A key unlike the server's own. A cookie sealed with it is well formed and names an
  // administrator, so the key is the one thing that can make the server refuse it.
  cookie::CookieKey other{};
  other.fill(7);
  const kt_app_lib::web::auth::User user{1, "admin", true, false};
  // Each entry gets one step further than the one before: no cookie at all, a value that cannot be
  // opened, one sealed with a different key, and one that opens properly but names no account,
  // because it holds a registration entry and no "uid".
  const std::vector<std::pair<std::string, std::string>> sessions = {
      {"no cookie", ""},
      {"garbage cookie", "Cookie: sessionid=garbage"},
      {"cookie of another key", "Cookie: sessionid=" + cookie::seal(cookie::SessionState{{"uid", user.to_json()}}, other)},
      {"session without uid", "Cookie: sessionid=" + cookie::seal(cookie::SessionState{{"registration", "{}"}}, state->cookie_key())},
  };
  int walked = 0;
  for (const auto& e : table.entries()) {
    const std::string name = std::string(http::method_name(e.method)) + " " + e.path;
    EXPECT_EQ(e.access == http::Access::Open, open.contains(name)) << name;
    // Open routes answer without a session by design, so there is no refusal to expect from them.
    // They are not counted as walked either.
    if (e.access == http::Access::Open) continue;
    std::string path = e.path;
    // Puts a value in place of each placeholder so that the path matches its route, for example
    // "1" for {model_id}. What the values name hardly matters, since the refusal has to come
    // before the handler looks at them.
    for (auto [ph, value] : {std::pair{"{user_id}", "L"}, {"{models}", "setups"}, {"{model_id}", "1"}, {"{mock_setup}", "x"}})
      for (auto at = path.find(ph); at != std::string::npos; at = path.find(ph)) path.replace(at, std::string(ph).size(), value);
    for (const auto& [what, header] : sessions) {
      std::vector<std::string> headers = {"Content-Type: application/json"};
      if (!header.empty()) headers.push_back(header);
      // A POST carries a small valid JSON body, so that the answer compared is about the session
      // and not about an empty or unreadable body.
      auto r = request(port, std::string(http::method_name(e.method)), path, headers, e.method == http::Method::Post ? "{}" : "");
      // A missing session is answered with status 200 and an error body of code 1, not with 401.
      // The status alone therefore cannot tell a refusal from a success, which is why the body is
      // compared in full.
      EXPECT_EQ(r.status, 200u) << name << ", " << what;
      EXPECT_EQ(r.body, kUnauthorized) << name << ", " << what;
    }
    ++walked;
  }
  // Keeps the test from passing on an empty table, where the loop would check nothing.
  EXPECT_GE(walked, 2);
}

// Covers what happens around the route table: a known path with the wrong method, the static files
// with the conditional, partial and HEAD forms, and the paths that must end in a 404.
TEST_F(Api, MethodCheckStaticFilesAndDefault404) {
  ASSERT_NE(port, 0);
  // The path exists but for POST alone, so the answer is 405 with the permitted method in Allow,
  // not a 404.
  auto wrong = request(port, "GET", "/api/auth/login");
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(wrong.header("allow"), "POST");
  EXPECT_EQ(wrong.body, "");

  auto index = request(port, "GET", "/");
  EXPECT_EQ(index.status, 200u);
  EXPECT_EQ(index.body, kIndex);
  EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
  // Sends back the tag of the first reply. As the file has not changed, the server answers 304 and
  // the client keeps its copy.
  auto revalidated = request(port, "GET", "/index.html", {"If-None-Match: " + index.header("etag")});
  EXPECT_EQ(revalidated.status, 304u);
  // Both ends of a byte range are included, so 2-8 is seven bytes and matches substr(2, 7), the
  // word "doctype".
  auto part = request(port, "GET", "/index.html", {"Range: bytes=2-8"});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, std::string(kIndex).substr(2, 7));
  // A HEAD reports the length a GET would have, 33, and sends no body.
  auto head = request(port, "HEAD", "/");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), std::to_string(std::string(kIndex).size()));
  EXPECT_EQ(head.body, "");

  // Paths the server must not serve. Those that climb out of the front end's directory, written
  // plainly or percent-encoded, get the same empty 404 as a path that does not exist, so the reply
  // does not tell the two apart.
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
    const char* body;
  } cases[] = {
      {"GET", "/devices/list", 404, ""},
      {"POST", "/index.html", 405, "Request did not meet this resource's requirements."},
      {"GET", "/api/nothing/at/all", 404, ""},
      {"GET", "/api/auth/nothing", 404, ""},
      {"GET", "/../settings.toml", 404, ""},
      {"GET", "/%2e%2e/%2e%2e/settings.toml", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = request(port, c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
}

// Replies and live frames leave at once: the server's side of every accepted connection,
// HTTP and WebSocket, has Nagle's algorithm off (else the peer's delayed ACK adds up to
// 40 ms). Checked while the request is still being sent, i.e. right after the accept.
TEST_F(Api, AcceptedConnectionsSendWithoutDelay) {
  ASSERT_NE(port, 0);
  start_ws();
  ASSERT_NE(ws_port, 0);
  for (const auto& [what, server_port] : {std::pair{"http", port}, std::pair{"ws", ws_port}}) {
    // Just the request line is sent, without the blank line that ends a head. The server goes on
    // waiting for the rest, so the accepted socket stays open while its option is looked up.
    RawConnection c(server_port);
    c.send("GET / HTTP/1.1\r\n");
    std::vector<bool> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The connect can succeed before the server has accepted, so the list of accepted sockets is
    // empty at first. Polling stops at the first find or after 10 s.
    while ((seen = kt_test::accepted_nodelay(server_port)).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    // Exactly one, because this test has made one connection to each port. More would mean that
    // some other connection was being measured.
    ASSERT_EQ(seen.size(), 1u) << what << ": the accepted socket was not found";
    // The option is set right after the accept: wait for it within the same deadline.
    while (!kt_test::accepted_nodelay(server_port).front() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_TRUE(kt_test::accepted_nodelay(server_port).front()) << what;
  }
}

// Five wrong passwords lock the account. The first four are recorded as failed attempts and the
// fifth as the limit exceeded, hence 4 rows of one kind and 1 of the other. After that even the
// right password is refused, with code 11 instead of 6.
TEST_F(Api, LockoutAfterTheAllowedFailures) {
  ASSERT_NE(port, 0);
  const auto jo = id_of("jo");
  for (int i = 1; i <= 5; ++i) {
    auto r = login("jo", "wrong");
    EXPECT_EQ(r.status, 200u) << i;
    EXPECT_EQ(code_of(r), 6) << i << ": " << r.body;
    EXPECT_FALSE(r.has("set-cookie")) << "a refusal leaves the session alone";
  }
  EXPECT_EQ(events("failed login attempt", jo), 4);
  EXPECT_EQ(events("allowed login attempts exceeded", jo), 1);
  auto locked = login("jo", "Right-pass1!");
  EXPECT_EQ(locked.body, R"({"data":{"login":false,"user_id":null,"username":null,"is_admin":false,"token":null,)"
                         R"("permissions":null,"settings":null},"message":"failed login for user: jo",)"
                         R"("error":{"code":11,"message":"user account locked"},"status":"error"})");
  // Names are compared with their case, so "Jo" is no account at all: the answer is the general
  // "invalid login", and the lock on "jo" does not show in it.
  auto unknown = login("Jo", "Right-pass1!");
  EXPECT_EQ(code_of(unknown), 65535) << unknown.body;
  EXPECT_NE(unknown.body.find(R"("message":"invalid login")"), std::string::npos) << unknown.body;
  EXPECT_EQ(events("login", jo), 0);
}

TEST_F(Api, CrossSiteRequestsAndCors) {
  ASSERT_NE(port, 0);
  // The server's origin as a browser writes it: scheme, host and port. The port was chosen at the
  // start, so it cannot be a constant.
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  // A foreign Origin stops the request before the login although name and password are right. The
  // two requests after it show that Sec-Fetch-Site or Referer alone has the same effect, and the
  // count of login events stays 0.
  auto foreign = login("admin", kAdminPassword, {"Origin: http://evil.example"});
  EXPECT_EQ(foreign.status, 403u);
  EXPECT_EQ(foreign.body, kUnauthorized);
  EXPECT_FALSE(foreign.has("set-cookie"));
  EXPECT_FALSE(foreign.has("access-control-allow-origin"));
  EXPECT_EQ(login("admin", kAdminPassword, {"Sec-Fetch-Site: cross-site"}).status, 403u);
  EXPECT_EQ(login("admin", kAdminPassword, {"Referer: http://evil.example/page"}).status, 403u);
  EXPECT_EQ(events("login", id_of("admin")), 0);

  // "same-site" is accepted along with the server's own Origin. The reply repeats that origin and
  // allows credentials, which a browser requires before it lets a page read a reply made with
  // cookies.
  auto mine = login("admin", kAdminPassword, {"Origin: " + own, "Sec-Fetch-Site: same-site"});
  EXPECT_EQ(mine.status, 200u);
  EXPECT_EQ(mine.header("access-control-allow-origin"), own);
  EXPECT_EQ(mine.header("access-control-allow-credentials"), "true");
  EXPECT_NE(mine.header("access-control-expose-headers").find("Set-Cookie"), std::string::npos);

  // The question a browser asks before a JSON POST from another origin. The answer may be kept for
  // 3600 s.
  auto preflight = request(port, "OPTIONS", "/api/auth/login",
                           {"Origin: " + own, "Access-Control-Request-Method: POST",
                            "Access-Control-Request-Headers: content-type"});
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), own);
  EXPECT_EQ(preflight.header("access-control-max-age"), "3600");
  // The refusal lies in the missing header: without Access-Control-Allow-Origin the browser does
  // not send the real request.
  auto evil = request(port, "OPTIONS", "/api/auth/login",
                      {"Origin: http://evil.example", "Access-Control-Request-Method: POST"});
  EXPECT_FALSE(evil.has("access-control-allow-origin"));
}

// A page on another port of the same host (another origin) can neither act with the
// user's cookie, nor read the replies, nor open a WebSocket; the HTTP server's own pages
// can, with or without the machine's other names for it.
TEST_F(Api, APageOnAnotherPortOfTheSameHostIsAnotherOrigin) {
  ASSERT_NE(port, 0);
  start_ws();
  ASSERT_NE(ws_port, 0);
  const auto lab = common::user::UserId::lab();
  // The lab's state has to exist before a device can be put into it.
  state->create_user_state(lab);
  const std::string admin = session_of("admin", kAdminPassword);
  const std::string http_port = std::to_string(port);
  // For each origin three things are tried: a change, a read and a WebSocket. `own` says whether
  // the origin is the HTTP server's own, and all the expected results follow from it.
  struct Case {
    const char* what;
    std::string origin;
    bool own;
  } cases[] = {
      {"another port of the same host", "http://127.0.0.1:1", false},
      {"the WebSocket server's port", "http://127.0.0.1:" + std::to_string(ws_port), false},
      {"https on the HTTP port", "https://127.0.0.1:" + http_port, false},
      {"the HTTP server's own page", "http://127.0.0.1:" + http_port, true},
  };
  for (const auto& c : cases) {
    // Added anew in each round, since the round with the server's own origin clears the lab.
    // Without a device there, a clearing that wrongly went through would leave the count as it
    // was.
    ASSERT_TRUE(state->add_temp_device(lab, std::nullopt)) << c.what;
    const auto devices = state->get_device_list(lab).len();
    auto cleared = request(port, "POST", "/api/app/setup/clear/L",
                           {admin, "Origin: " + c.origin, "Content-Type: application/json"}, "{}");
    EXPECT_EQ(cleared.status, c.own ? 200u : 403u) << c.what << ": " << cleared.body;
    // Reads as: the count is unchanged exactly when the origin is foreign. It is taken from the
    // state itself, because a 403 alone would not prove that nothing was cleared first.
    EXPECT_EQ(state->get_device_list(lab).len() == devices, !c.own) << c.what << ": the lab is cleared only from its own page";

    // A plain read from a foreign origin is still answered with 200. What protects the reply is
    // the missing allow header, without which the browser withholds it from the page.
    auto users = request(port, "GET", "/api/users", {admin, "Origin: " + c.origin});
    EXPECT_EQ(users.status, 200u) << c.what;
    EXPECT_EQ(users.has("access-control-allow-origin"), c.own) << c.what;
    if (c.own) {
      EXPECT_EQ(users.header("access-control-allow-origin"), c.origin) << c.what;
    }
    // The browser does not apply its cross-origin rules for reading replies to WebSockets, so here
    // the server itself has to refuse, with 403 instead of the upgrade.
    EXPECT_EQ(upgrade(admin, "Origin: " + c.origin).status, c.own ? 101u : 403u) << c.what << ", the WebSocket";
  }
  EXPECT_EQ(upgrade(admin, "Origin: http://localhost:" + http_port).status, 101u) << "the HTTP server by name";
  EXPECT_EQ(upgrade(admin).status, 101u) << "no Origin: not a browser page";
}

// An open WebSocket lives only as long as its session: a logout on the HTTP server, an
// administrator's lock, a role change or a deletion closes it with 1008 though its client
// sends nothing, and a request sent right after a logout is not served.
TEST_F(Api, AnOpenWebSocketEndsWithItsSession) {
  ASSERT_NE(port, 0);
  start_ws();
  ASSERT_NE(ws_port, 0);
  const auto lab = common::user::UserId::lab();
  state->create_user_state(lab);
  const std::string admin = session_of("admin", kAdminPassword);
  // A change of an account made as the administrator through the users route, which is how a lock
  // or a new role reaches the server in normal use.
  const auto info = [&](std::int32_t id, const std::string& json) {
    return request(port, "POST", users(id, "/info"), {admin, "Content-Type: application/json"}, json);
  };
  // Makes a case out of SQL that changes the database directly, without the routes. The text is
  // captured by value, because the function returned here is called after the argument has gone.
  const auto by_sql = [&](const std::string& sql) {
    return [this, sql](std::int32_t id, const std::string&) { exec_for(sql, id); };
  };
  // `end` gets the account's id and its cookie and uses whichever it needs: a logout is tied to
  // the cookie, the other changes to the account.
  struct Case {
    const char* what;
    std::function<void(std::int32_t id, const std::string& session)> end;
  } cases[] = {
      {"logged out", [&](std::int32_t, const std::string& session) {
         EXPECT_EQ(request(port, "POST", "/api/auth/logout", {session}).status, 200u);
       }},
      {"locked by an administrator", [&](std::int32_t id, const std::string&) {
         EXPECT_EQ(code_of(info(id, R"({"info":{"locked":true}})")), 0);
       }},
      {"made administrator", [&](std::int32_t id, const std::string&) {
         EXPECT_EQ(code_of(info(id, R"({"info":{"role":2}})")), 0);
       }},
      {"deleted", by_sql("DELETE FROM log_event WHERE user_id = %ID%; DELETE FROM user_settings WHERE user_id = %ID%; "
                         "DELETE FROM user_permissions WHERE user_id = %ID%; DELETE FROM user WHERE id = %ID%")},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each round takes a fresh account ("open1", "open2" and so on), as the round before has
    // locked, promoted or deleted its own.
    const std::string name = "open" + std::to_string(++n);
    const auto id = new_account(name);
    const std::string session = session_of(name, "Right-pass1!");
    // Sends nothing after joining, so the close it gets has to come from the server watching the
    // session, not from a check made when a message arrives.
    auto silent = lab_socket(session, id);
    // The control: a socket of the administrator that must still be served afterwards. Without it,
    // a server that closed all its sockets would pass.
    auto other = lab_socket(admin, id_of("admin"));
    c.end(id, session);
    const auto until = std::chrono::steady_clock::now() + kt_ws::test::kDeadline;
    // Reads and drops whatever frames still come until the connection ends or the deadline passes.
    // The close reason can be looked at once a read has met the close.
    while (std::chrono::steady_clock::now() < until && silent->read()) {
    }
    // policy_error is close code 1008. A connection that merely broke would not carry it.
    EXPECT_EQ(silent->ws().reason().code, boost::beast::websocket::close_code::policy_error) << c.what;
    EXPECT_TRUE(kt_ws::test::served(*other)) << c.what << ": another session's socket stays open";
  }

  // The request reaches the server right after the logout's reply: whichever check sees
  // the end first, the lab keeps its device.
  const std::string session = session_of("jo", "Right-pass1!");
  auto talker = lab_socket(session, id_of("jo"));
  ASSERT_TRUE(state->add_temp_device(lab, std::nullopt));
  // Counted before the logout. The clear_setup sent afterwards would empty the list, so an equal
  // count at the end proves that it was not carried out. The send's own result is ignored, because
  // the server may already have closed the socket by then.
  const auto devices = state->get_device_list(lab).len();
  ASSERT_EQ(request(port, "POST", "/api/auth/logout", {session}).status, 200u);
  (void)talker->send(R"({"request":"clear_setup","payload":null})");
  const auto until = std::chrono::steady_clock::now() + kt_ws::test::kDeadline;
  while (std::chrono::steady_clock::now() < until && talker->read()) {
  }
  EXPECT_EQ(talker->ws().reason().code, boost::beast::websocket::close_code::policy_error);
  EXPECT_EQ(state->get_device_list(lab).len(), devices) << "the request after the logout was not served";
}

// A request of `method` `target` with the header lines `headers`, and what follows them.
std::string raw_request(std::string_view method, std::string_view target, const std::vector<std::string>& headers,
                        std::string_view rest = {}) {
  // Writes the head exactly as given and adds no Host, Content-Length or Connection of its own.
  // That is what lets the tests send contradictory or incomplete heads; a caller who wants a
  // well-formed request has to supply those lines.
  std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& h : headers) raw += h + "\r\n";
  // The empty line ends the head. `rest` follows unchanged, whether it is a body, a chunk or a
  // second request.
  return raw + "\r\n" + std::string(rest);
}

// Three limits by kind of route: 65,536 bytes for open routes and unknown paths, 8,000,000 for
// session routes and 52,428,800 for uploads. Most are tried at the limit and one byte past it. In
// the refused cases the body is left out, so a server that waited for it before answering would
// not reply in time.
TEST_F(Api, BodyLimitsFollowTheRoute) {
  ASSERT_NE(port, 0);
  const std::string session = session_of("jo", "Right-pass1!");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  const std::string json = "Content-Type: application/json";
  // A refused body is never sent: the reply comes after the header alone.
  struct Case {
    const char* name;
    std::string raw;
    unsigned status;
    // Looked for anywhere in the reply. An empty text is found in every reply, so those cases
    // check the status alone.
    std::string body;  // what the reply's body holds, when it matters
  } cases[] = {
      {"login at 64 KiB is read (and is no login)",
       raw_request("POST", "/api/auth/login", {host, json, "Connection: close", "Content-Length: 65536"},
                   std::string(65536, ' ')),
       400, ""},
      {"login over 64 KiB",
       raw_request("POST", "/api/auth/login", {host, json, "Content-Length: 65537"}), 413,
       R"j(request body over 65536 bytes\")","status":"error"})j"},
      {"login over the upload limit", raw_request("POST", "/api/auth/login", {host, json, "Content-Length: 8000001"}),
       413, ""},
      {"chunked login whose chunk is over 64 KiB",
       raw_request("POST", "/api/auth/login", {host, json, "Transfer-Encoding: chunked"}, "10001\r\n"), 413, ""},
      {"logout over 64 KiB", raw_request("POST", "/api/auth/logout", {host, "Content-Length: 65537"}), 413, ""},
      {"a path no route names", raw_request("POST", "/static/x", {host, "Content-Length: 65537"}), 413, ""},
      {"upload route at 8,000,000 bytes",
       raw_request("POST", "/api/test/upload", {host, session, "Connection: close", "Content-Length: 8000000"},
                   std::string(8'000'000, 'x')),
       200, "8000000"},
      {"upload route, chunked",
       raw_request("POST", "/api/test/upload", {host, session, "Connection: close", "Transfer-Encoding: chunked"},
                   "11170\r\n" + std::string(70'000, 'x') + "\r\n0\r\n\r\n"),
       200, "70000"},
      {"upload route over 52,428,800 bytes",
       raw_request("POST", "/api/test/upload", {host, session, "Content-Length: 52428801"}), 413,
       "request body over 52428800 bytes"},
      {"upload route, chunked, whose chunk is over 52,428,800 bytes",
       raw_request("POST", "/api/test/upload", {host, session, "Transfer-Encoding: chunked"}, "3200001\r\n"), 413,
       "request body over 52428800 bytes"},
      {"session route at 1 MB",
       raw_request("POST", "/api/test/audit", {host, session, json, "Connection: close", "Content-Length: 1000000"},
                   std::string(1'000'000, ' ')),
       200, "{}"},
      {"session route over 8,000,000 bytes",
       raw_request("POST", "/api/test/audit", {host, session, json, "Content-Length: 8000001"}), 413,
       R"j(request body over 8000000 bytes\")","status":"error"})j"},
      {"session route, chunked, whose chunk is over 8,000,000 bytes",
       raw_request("POST", "/api/test/audit", {host, session, json, "Transfer-Encoding: chunked"}, "7A1201\r\n"), 413,
       "request body over 8000000 bytes"},
      {"session route without a session: refused before the body",
       raw_request("POST", "/api/test/audit", {host, json, "Content-Length: 8000000"}), 200, kUnauthorized},
      {"upload route without a session: refused before the body",
       raw_request("POST", "/api/test/upload", {host, "Content-Length: 52428800"}), 200, kUnauthorized},
  };
  for (const auto& c : cases) {
    // Sent as raw bytes, because an ordinary client would set a Content-Length of its own and
    // correct the mismatch that these cases are about.
    auto r = send_raw(port, c.raw);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << c.name << ": " << r.body;
  }
  // Within the size limit but still refused: a body that is not declared as JSON, then one whose
  // `username` is a number, then something that is not an HTTP request at all.
  EXPECT_EQ(request(port, "POST", "/api/auth/login", {"Content-Type: text/plain"}, "{}").status, 400u);
  EXPECT_EQ(request(port, "POST", "/api/auth/login", {"Content-Type: application/json"}, R"({"username":1})").status,
            400u);
  EXPECT_EQ(send_raw(port, "NONSENSE\r\n\r\n").status, 400u);
}

// One peer address holds at most a quarter of the body budget; the rest stays for others.
TEST_F(Api, BodiesInFlightShareOneBudget) {
  ASSERT_NE(port, 0);
  const std::string session = session_of("jo", "Right-pass1!");
  // With "Expect: 100-continue" the server has to answer before the body is sent. That interim
  // reply is the signal this test uses to know that room for the body has been set aside.
  const std::string upload =
      raw_request("POST", "/api/test/audit",
                  {"Host: 127.0.0.1", session, "Content-Type: application/json", "Expect: 100-continue",
                   "Content-Length: 8000000"});
  // Each "100 Continue" says the server has taken the body's 8,000,000 bytes from the
  // budget; these clients then send a little and stall.
  const std::size_t held = kt_app_lib::server::server::kBodyBudget / 4 / 8'000'000;
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (std::size_t i = 0; i < held; ++i) {
    // The connections are kept in the vector: closing one would give its bytes back and spoil the
    // count.
    stalled.push_back(std::make_unique<RawConnection>(port));
    stalled.back()->send(upload);
    // An assertion that stops the test, as the refusal checked below means nothing unless all
    // these bodies have been admitted.
    ASSERT_EQ(stalled.back()->read_status(), 100u) << "stalled upload " << i;
    // A little of the body is sent and then nothing. The share is taken by the declared length, so
    // a slow client holds all 8,000,000 bytes and not merely the 1000 it has sent.
    stalled.back()->send(std::string(1000, 'x'));
  }
  RawConnection refused(port);
  refused.send(upload);
  // 503 and not 413: the body is within the route's limit and could be sent again later.
  EXPECT_EQ(refused.read_status(), 503u) << "one more body does not fit in this peer's share";
  // Same address, but a body of a few dozen bytes. What is left of the share below 8,000,000 is
  // still there for small requests.
  EXPECT_EQ(login("jo", "Right-pass1!").status, 200u) << "a small body still fits beside them";

  stalled.clear();  // the stalled clients go away and their bytes return to the budget
  bool admitted = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The server notices the closed connections in its own time, so the first attempts may still be
  // refused. Each try uses a new connection that is closed at the end of its round, so an attempt
  // does not pile up on the next.
  while (!admitted && std::chrono::steady_clock::now() < until) {
    RawConnection again(port);
    again.send(upload);
    admitted = again.read_status() == 100u;
  }
  EXPECT_TRUE(admitted) << "the budget is free again";
}

// Sends requests whose length could be read in two ways, each followed by a second complete
// request. A server that picked the wrong reading would answer that one too, so besides the status
// the test requires that no second status line turns up in the reply. The logout route serves
// because it needs neither a session nor a body.
TEST_F(Api, FramingThatAProxyMightReadOtherwiseIsRefused) {
  ASSERT_NE(port, 0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  // What follows each header: a second request, which a server that misreads the
  // framing answers as well.
  const std::string smuggled = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // The exact size of the second request, 64 bytes. In the well-framed case the same text is
  // therefore an ordinary body and must be swallowed, which shows that the refusals are due to the
  // headers and not to the text.
  const std::string length = "Content-Length: " + std::to_string(smuggled.size());
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string rest;
    unsigned status;
  } cases[] = {
      {"chunked (well framed)", {host, "Connection: close", "Transfer-Encoding: chunked"}, "0\r\n\r\n", 200},
      {"Content-Length (well framed)", {host, "Connection: close", length}, smuggled, 200},
      {"chunked, identity", {host, "Transfer-Encoding: chunked, identity"}, smuggled, 400},
      {"xchunked before Content-Length", {host, "Transfer-Encoding: xchunked", length}, smuggled, 400},
      {"Content-Length before chunked", {host, length, "Transfer-Encoding: chunked"}, smuggled, 400},
      {"chunked before Content-Length", {host, "Transfer-Encoding: chunked", length}, smuggled, 400},
      {"identity then chunked", {host, "Transfer-Encoding: identity", "Transfer-Encoding: chunked"}, smuggled, 400},
      {"gzip", {host, "Transfer-Encoding: gzip"}, smuggled, 400},
      {"no Host", {}, smuggled, 400},
      {"two Hosts", {host, "Host: evil.example"}, smuggled, 400},
  };
  for (const auto& c : cases) {
    auto r = send_raw(port, raw_request("POST", "/api/auth/logout", c.headers, c.rest));
    EXPECT_EQ(r.status, c.status) << c.name;
    // `body` holds whatever followed the first head, so a second reply on the connection would
    // show up in it as "HTTP/1.".
    EXPECT_EQ(r.body.find("HTTP/1."), std::string::npos) << c.name << ": one request, one reply";
  }
}

// The Host header has to name this machine: its loopback addresses, localhost in any case, or its
// host name, with or without a port. The same valid login goes to each, so the cookie and the
// audit rows show which requests got as far as the login.
TEST_F(Api, OnlyHostsNamingThisServerAreServed) {
  ASSERT_NE(port, 0);
  char name[256] = {};
  // The length passed leaves out the last byte of the zeroed array, so the name ends in a zero
  // even if it was cut to fit.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string p = ":" + std::to_string(port);
  const std::string login_body = std::string(R"({"username":"jo","password":"Right-pass1!"})");
  struct Case {
    std::string host;
    unsigned status;
  } cases[] = {
      {"127.0.0.1" + p, 200},
      {"localhost" + p, 200},
      {"LOCALHOST", 200},
      {"[::1]" + p, 200},
      {std::string(name) + p, 200},
      {"evil.example" + p, 400},  // a rebound name: its page must not log in
      {"localhost.evil.example" + p, 400},
      {"", 400},
  };
  for (const auto& c : cases) {
    auto r = send_raw(port, raw_request("POST", "/api/auth/login",
                                        {"Host: " + c.host, "Connection: close", "Content-Type: application/json",
                                         "Content-Length: " + std::to_string(login_body.size())},
                                        login_body));
    EXPECT_EQ(r.status, c.status) << "Host: " << c.host;
    // The cookie must come with each 200 and with no other status: a refused Host may not yield a
    // session.
    EXPECT_EQ(r.has("set-cookie"), c.status == 200) << "Host: " << c.host;
  }
  // One login event for each of the five accepted names above.
  EXPECT_EQ(events("login", id_of("jo")), 5) << "the refused ones never reached the login";
  auto old = send_raw(port, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.status, 200u) << "HTTP/1.0 needs no Host";
}

// The route answers once the event is queued and the row follows later, so the test polls for up
// to 10 s. A single read right after the reply could come too early.
TEST_F(Api, QueuedAuditEventsAreWritten) {
  ASSERT_NE(port, 0);
  const std::string session = session_of("jo", "Right-pass1!");
  EXPECT_EQ(request(port, "POST", "/api/test/audit", {session}).status, 200u);
  const auto jo = id_of("jo");
  EXPECT_TRUE(wait_for([&] { return events("changed role", jo) == 1; }, std::chrono::seconds(10)));
}

// Fills all request workers with requests that wait at the gate, then calls a non-blocking route
// and checks that the workers were still held when its answer came. Before that it checks that
// such a route does the session check and handles an exception just as a worker route does.
TEST_F(Api, NonBlockingRoutesAnswerOnTheIoThreadWhileEveryWorkerIsBusy) {
  ASSERT_NE(port, 0);
  const std::string session = session_of("jo", "Right-pass1!");
  const std::string jo = std::to_string(id_of("jo"));
  const std::string jo_json = R"({"id":)" + jo + R"(,"username":"jo","is_admin":false,"is_anonymous":false})";

  // Running on the I/O thread must not mean skipping the check: without a cookie the answer is the
  // usual refusal.
  EXPECT_EQ(request(port, "GET", "/api/test/me/quick", {}).body, kUnauthorized) << "the session check comes first";
  auto quick = request(port, "GET", "/api/test/me/quick", {session});
  EXPECT_EQ(quick.status, 200u);
  EXPECT_EQ(quick.body, jo_json);
  auto thrown_on_worker = request(port, "GET", "/api/test/boom", {session});
  auto thrown_inline = request(port, "GET", "/api/test/boom/quick", {session});
  EXPECT_EQ(thrown_inline.status, thrown_on_worker.status) << "a throwing body answers alike on either thread";
  EXPECT_EQ(thrown_inline.body, thrown_on_worker.body);

  {
    std::lock_guard lock(gate().mutex);
    // The gate belongs to the process and stays open once this test has run, so a repeated run has
    // to shut it again first.
    gate().open = false;
  }
  const unsigned workers = kt_app_lib::server::server::kRequestWorkers;
  // Declared after `session`, which the requests use by reference. The futures of std::async wait
  // for their task when destroyed, so even if the assertion below ends the test early, the
  // requests finish before the cookie text goes.
  std::vector<std::future<HttpReply>> held;
  for (unsigned i = 0; i < workers; ++i)
    held.push_back(std::async(std::launch::async, [&] { return request(port, "GET", "/api/test/hold", {session}); }));
  {
    std::unique_lock lock(gate().mutex);
    // One held request per worker is the precondition of the whole test. With a single worker
    // free, the quick route could be answered there and the test would prove nothing.
    ASSERT_TRUE(gate().changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate().inside == workers; }))
        << "every request worker is held";
  }
  auto while_held = request(port, "GET", "/api/test/me/quick", {session});
  unsigned still_inside = 0;
  {
    std::lock_guard lock(gate().mutex);
    // Read under the same lock that opens the gate, so the number describes the moment before the
    // release. Had the quick request waited for a worker, some held request would have had to time
    // out first, and the count would be lower than `workers`.
    still_inside = gate().inside;
    gate().open = true;
  }
  gate().changed.notify_all();
  EXPECT_EQ(while_held.body, jo_json);
  EXPECT_EQ(still_inside, workers) << "the non-blocking route answered before any worker was free";
  // get() waits for each held request and fetches its reply, so the test also shows that being
  // held did no harm to them.
  for (auto& h : held) EXPECT_EQ(h.get().status, 200u) << "a held request";
}


// One cookie is used at four times set by hand, each time on a worker, on the I/O thread and for a
// WebSocket. The steps add up: at the start, one second before the lifetime ends, exactly at its
// end, and a day later. The end itself already counts as expired.
TEST_F(Api, ASessionLastsItsLifetimeByTheClock) {
  ASSERT_NE(port, 0);
  start_ws();
  ASSERT_NE(ws_port, 0);
  // Set before the login, so the session's start is read from this clock and the steps below
  // measure from there.
  TestClock clock;
  const std::string session = session_of("jo", "Right-pass1!");
  constexpr kit::time::Millis kWeek = cookie::kSessionLifetimeMs;
  struct Step {
    const char* when;
    kit::time::Millis advance;
    bool accepted;
  } steps[] = {
      {"at once", 0, true},
      {"a second before the end", kWeek - 1000, true},
      {"at the end", 1000, false},
      {"a day later", 86'400'000, false},
  };
  for (const auto& st : steps) {
    clock.advance(st.advance);
    auto me = request(port, "GET", "/api/test/me", {session});
    EXPECT_EQ(me.body == kUnauthorized, !st.accepted) << st.when << ": " << me.body;
    auto quick = request(port, "GET", "/api/test/me/quick", {session});
    EXPECT_EQ(quick.body == kUnauthorized, !st.accepted) << st.when << ", on the I/O thread: " << quick.body;
    // A refused session gets an ordinary 200 reply with the error body instead of the switch to
    // WebSocket, so 200 means "not accepted" here. A 403 is kept for a foreign origin.
    EXPECT_EQ(upgrade(session).status, st.accepted ? 101u : 200u) << st.when << ", the WebSocket";
  }
}

// The session lives in the cookie, so the browser's dropping it is not enough: a kept copy would
// still open. The logout therefore writes a row to revoked_session, and the test uses the old
// cookie again on a worker, on the I/O thread, on the WebSocket and on a second HTTP server over
// the same database file.
TEST_F(Api, ALoggedOutSessionOpensNothingAgainAndTheRecordOutlivesARestart) {
  ASSERT_NE(port, 0);
  start_ws();
  ASSERT_NE(ws_port, 0);
  const auto jo = id_of("jo");
  // A row whose cookie has expired long ago: the next logout prunes it.
  exec("INSERT INTO revoked_session (id, expires_at) VALUES ('stale-stale-stale-stal', 1)");
  const std::string session = session_of("jo", "Right-pass1!");
  // The session is used on both servers before it ends, so the later refusals are a change from an
  // accepted state.
  EXPECT_EQ(request(port, "GET", "/api/test/me", {session}).status, 200u);
  EXPECT_EQ(upgrade(session).status, 101u);

  auto out = request(port, "POST", "/api/auth/logout", {session});
  EXPECT_EQ(out.body, R"({"message":"logged out user","status":"success"})");
  EXPECT_EQ(events("logout", jo), 1);
  // One row, not two: the logout adds its own and removes those whose cookie has run out anyway. A
  // row is needed just as long as its cookie could still open something, which keeps the table
  // from growing without end.
  EXPECT_EQ(scalar("SELECT count(*) FROM revoked_session"), 1) << "the logout's row, the stale one pruned";
  EXPECT_EQ(scalar("SELECT count(*) FROM revoked_session WHERE id = 'stale-stale-stale-stal'"), 0);

  // The browser kept the old cookie (or someone copied it).
  EXPECT_EQ(request(port, "GET", "/api/test/me", {session}).body, kUnauthorized) << "HTTP, on a worker";
  EXPECT_EQ(request(port, "GET", "/api/test/me/quick", {session}).body, kUnauthorized) << "HTTP, on the I/O thread";
  auto ws = upgrade(session);
  EXPECT_EQ(ws.status, 200u) << "the WebSocket";
  EXPECT_EQ(ws.body, kUnauthorized);
  // A logout with the dead cookie answers like the first, so the client needs no special case. It
  // writes no second audit row, as there is no longer an account behind the session.
  auto again = request(port, "POST", "/api/auth/logout", {session});
  EXPECT_EQ(again.body, R"({"message":"logged out user","status":"success"})");
  EXPECT_TRUE(again.header("set-cookie").starts_with("sessionid=; Max-Age=0")) << "the dead cookie is removed";
  EXPECT_EQ(events("logout", jo), 1) << "a logged-out session logs out nobody";

  // A new login is a new session, untouched by the old one's end.
  const std::string fresh = session_of("jo", "Right-pass1!");
  EXPECT_NE(request(port, "GET", "/api/test/me", {fresh}).body, kUnauthorized);
  EXPECT_EQ(upgrade(fresh).status, 101u);

  // The record is in the file: a second server, with nothing of the first in memory,
  // refuses the cookie too (as the program does after a restart).
  TestServer next(state, {test_routes, app::api::configure});
  const auto next_port = next.port();
  ASSERT_NE(next_port, 0);
  // Both cookies are tried on the second server: the old one must be refused, and the new one
  // accepted, which shows that the server works and knows the key.
  EXPECT_EQ(request(next_port, "GET", "/api/test/me", {session}).body, kUnauthorized) << "after the restart";
  EXPECT_NE(request(next_port, "GET", "/api/test/me", {fresh}).body, kUnauthorized) << "after the restart";
}

// Changes the account in the database directly, behind the servers' backs, and expects the next
// request to be refused. The cookie itself is untouched and still opens, so the refusal has to
// come from comparing what it says with the account's row: locked, gone, of another role or with
// another name.
TEST_F(Api, ASessionEndsWithItsAccount) {
  ASSERT_NE(port, 0);
  start_ws();
  ASSERT_NE(ws_port, 0);
  struct Case {
    const char* what;
    std::string change;  // %ID% is the account's id
  } cases[] = {
      {"locked", "UPDATE user SET locked = 1 WHERE id = %ID%"},
      {"deleted",
       "DELETE FROM log_event WHERE user_id = %ID%; DELETE FROM user_settings WHERE user_id = %ID%; "
       "DELETE FROM user_permissions WHERE user_id = %ID%; DELETE FROM user WHERE id = %ID%"},
      {"made administrator", "UPDATE user SET role = 2 WHERE id = %ID%"},
      {"renamed", "UPDATE user SET username = 'someone else' WHERE id = %ID%"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new account for each change, as the one before is locked, deleted or renamed.
    const std::string name = "user" + std::to_string(++n);
    {
      auto conn = Connection::open(db_path);
      ASSERT_TRUE(kt_app_lib::db::user::create_new_user(*conn, name, "Right-pass1!")) << c.what;
    }
    const std::string session = session_of(name, "Right-pass1!");
    // Stops the test if the session does not work beforehand, since a refusal after the change
    // would then say nothing about the change.
    ASSERT_EQ(request(port, "GET", "/api/test/me", {session}).status, 200u) << c.what;
    ASSERT_EQ(upgrade(session).status, 101u) << c.what;
    // A copy, because the placeholder is overwritten and the table of cases is constant in the
    // loop.
    std::string sql = c.change;
    for (auto at = sql.find("%ID%"); at != std::string::npos; at = sql.find("%ID%"))
      sql.replace(at, 4, std::to_string(id_of(name)));
    exec(sql);
    EXPECT_EQ(request(port, "GET", "/api/test/me", {session}).body, kUnauthorized) << c.what;
    EXPECT_EQ(request(port, "GET", "/api/test/me/quick", {session}).body, kUnauthorized) << c.what << ", I/O thread";
    EXPECT_EQ(upgrade(session).status, 200u) << c.what << ", the WebSocket";
  }

  // A session sealed with the right key for an account that never existed.
  const kt_app_lib::web::auth::User ghost{4242, "ghost", true, false};
  const std::string forged = "Cookie: sessionid=" + cookie::seal(cookie::SessionState{{"uid", ghost.to_json()}}, state->cookie_key());
  EXPECT_EQ(request(port, "GET", "/api/test/me", {forged}).body, kUnauthorized) << "no such account";
  EXPECT_EQ(upgrade(forged).status, 200u) << "no such account, the WebSocket";
}

// The verdicts the server keeps (session_check.hpp) give way to a change made through
// the routes: each request below right after the change is refused, on a request worker
// and on the I/O thread, though the session's verdict was known just before.
TEST_F(Api, AChangeThroughTheRoutesEndsTheSessionOnTheVeryNextRequest) {
  ASSERT_NE(port, 0);
  const std::string admin = session_of("admin", kAdminPassword);
  const auto info = [&](std::int32_t id, const std::string& json) {
    return request(port, "POST", users(id, "/info"), {admin, "Content-Type: application/json"}, json);
  };
  struct Case {
    const char* what;
    const char* before_login;  // SQL, %ID% the account's id; "" for none
    // Gives back the route's reply, so that the loop can make sure the change was accepted before
    // it looks at the effect.
    std::function<HttpReply(std::int32_t id, const std::string& session)> change;
  } cases[] = {
      {"logged out", "",
       [&](std::int32_t, const std::string& session) { return request(port, "POST", "/api/auth/logout", {session}); }},
      {"locked", "", [&](std::int32_t id, const std::string&) { return info(id, R"({"info":{"locked":true}})"); }},
      {"made administrator", "",
       [&](std::int32_t id, const std::string&) { return info(id, R"({"info":{"role":2}})"); }},
      {"no longer administrator", "UPDATE user SET role = 2 WHERE id = %ID%",
       [&](std::int32_t id, const std::string&) { return info(id, R"({"info":{"role":1}})"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "changed" + std::to_string(++n);
    const auto id = new_account(name);
    // The case of an administrator losing the role needs an account that has it at login, because
    // the session records whether its user is an administrator. The role is therefore set after
    // the account is made and before the login.
    if (std::string(c.before_login).size() > 0) exec_for(c.before_login, id);
    const std::string session = session_of(name, "Right-pass1!");
    // Two rounds on both paths: the first lets the server form its verdict on the session, the
    // second may already use the one it keeps. The change afterwards has to overrule that kept
    // verdict.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(request(port, "GET", "/api/test/me", {session}).status, 200u) << c.what;
      ASSERT_EQ(request(port, "GET", "/api/test/me/quick", {session}).status, 200u) << c.what << ", I/O thread";
    }
    auto changed = c.change(id, session);
    ASSERT_EQ(changed.status, 200u) << c.what << ": " << changed.body;
    ASSERT_EQ(code_of(changed), 0) << c.what << ": " << changed.body;
    // The I/O thread is asked first, directly after the change. Had the worker route gone first,
    // it could have refreshed the verdict, and this path would not have been tested on the very
    // next request.
    EXPECT_EQ(request(port, "GET", "/api/test/me/quick", {session}).body, kUnauthorized) << c.what << ", I/O thread";
    EXPECT_EQ(request(port, "GET", "/api/test/me", {session}).body, kUnauthorized) << c.what;
    EXPECT_EQ(request(port, "GET", "/api/test/me/quick", {admin}).status, 200u) << c.what << ", the admin's session";
  }
}

// The request log line holds at most 256 bytes of each field the client wrote: the
// target, the Referer and the User-Agent (each about 2.3 KB here).
TEST_F(Api, TheRequestLogClipsWhatTheClientWrote) {
  ASSERT_NE(port, 0);
  // Started before the request, as the line is written while the request is served.
  LogCapture logs;
  // 15 characters and 2300 more make 2315 bytes. The path names no route, but the request is
  // answered and logged all the same.
  const std::string target = "/api/nothing?q=" + std::string(2300, 't');
  auto r = request(port, "GET", target,
                   {"Referer: http://127.0.0.1/" + std::string(2300, 'r'), "User-Agent: " + std::string(2300, 'u')});
  EXPECT_NE(r.status, 0u) << "answered";
  std::vector<std::string> lines;
  // Picks out the server's line for this request by the log target and the path, so lines of other
  // parts of the program do not count.
  for (const auto& l : logs.lines())
    if (l.target == "kt_app_lib::server::server" && l.message.find("/api/nothing?q=") != std::string::npos)
      lines.push_back(l.message);
  ASSERT_EQ(lines.size(), 1u) << "one line for the request";
  const std::string& line = lines.front();
  // Three fields of 256 bytes are 768, which leaves room for the three length notes and the fixed
  // parts. Unclipped, the line would be about 7000 bytes long.
  EXPECT_LT(line.size(), 1000u) << line;
  // Each field is cut at 256 bytes and followed by its full length. The Referer shows the sum: its
  // fixed beginning is 17 bytes, so 239 of the r's are kept, and the note gives 17 + 2300 = 2317
  // bytes.
  struct Case {
    const char* field;
    std::string kept;
  } cases[] = {
      {"target", target.substr(0, 256) + "... (" + std::to_string(target.size()) + " bytes)"},
      {"Referer", "http://127.0.0.1/" + std::string(256 - 17, 'r') + "... (2317 bytes)"},
      {"User-Agent", std::string(256, 'u') + "... (2300 bytes)"},
  };
  for (const auto& c : cases) EXPECT_NE(line.find(c.kept), std::string::npos) << c.field << ": " << line;
}

// Spoils the database under the running server and logs in three ways: with the right password,
// with a wrong one and with an unknown name. All three must get the same general 500, so that
// neither the SQL error nor the existence of the account shows in the reply. The details go to the
// error log.
TEST_F(Api, ADatabaseFailureOnLoginIsAServerErrorWithoutItsText) {
  ASSERT_NE(port, 0);
  LogCapture logs;
  // The file is overwritten under the open connections: every statement now fails,
  // whoever the process runs as (permission bits do not stop root).
  {
    // Opened for reading and writing, which keeps the file's length; opening it for writing alone
    // would empty it first. The 4096 bytes written at the start cover the SQLite header, so what
    // is there is no longer a database.
    std::fstream f(db_path, std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(4096, 'x');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  for (const auto& [name, password] : {std::pair{"jo", "Right-pass1!"}, {"jo", "wrong"}, {"nobody", "x"}}) {
    auto r = login(name, password);
    EXPECT_EQ(r.status, 500u) << name << "/" << password << ": " << r.body;
    EXPECT_EQ(r.body, R"({"message":"internal server error","status":"error"})") << name << "/" << password;
  }
  EXPECT_GE(logs.count(kit::log::Level::Error, "Orm("), 3u) << "each failure is logged, at error level";
}

// An unknown name must take as long as a known one, and nearly all the time of a login goes into
// the password check. So the checks are counted: exactly one for each attempt, whether the name is
// unknown, differs in case, has no password stored, or is right.
TEST_F(Api, AnUnknownNameCostsAPasswordCheckAndKeepsItsAnswer) {
  ASSERT_NE(port, 0);
  // An account without a password hash. There is nothing to compare with, yet it has to cost one
  // check and answer like a name that does not exist.
  exec("INSERT INTO user (username, locked, role) VALUES ('no password', 0, 1)");
  CountingHasher hasher;
  struct Case {
    const char* name;
    const char* password;
    int checks;
    std::int64_t code;
    const char* message;
  } cases[] = {
      {"nobody", "Right-pass1!", 1, 65535, "invalid login"},
      {"Jo", "Right-pass1!", 1, 65535, "invalid login"},
      {"no password", "Right-pass1!", 1, 65535, "invalid login"},
      {"jo", "wrong", 1, 6, "invalid password"},
      {"jo", "Right-pass1!", 1, 0, nullptr},
  };
  for (const auto& c : cases) {
    // The counter covers the whole process and grows from case to case, so the difference over one
    // login is what counts.
    const int before = hasher.checks.load();
    auto r = login(c.name, c.password);
    EXPECT_EQ(hasher.checks.load() - before, c.checks) << c.name << "/" << c.password;
    EXPECT_EQ(code_of(r), c.code) << c.name << "/" << c.password << ": " << r.body;
    // Null marks the successful login, which has no error text. The others must hold both
    // messages: the reason inside the error and the general one that repeats the name as it was
    // sent.
    if (c.message) {
      EXPECT_NE(r.body.find(std::string(R"("message":")") + c.message + "\""), std::string::npos) << r.body;
      EXPECT_NE(r.body.find(std::string(R"("message":"failed login for user: )") + c.name + "\""), std::string::npos)
          << r.body;
    }
  }
}

// ---- the session key kept under local/ -------------------------------------------------

// The registration: the access code, the ticket it grants, the account it makes and the
// login it answers with; the code cycles; a used ticket opens nothing more.
TEST_F(Api, RegistrationWithTheAccessCode) {
  ASSERT_NE(port, 0);
  TestClock clock;
  // Sends the cookie line only when there is one, so the same helper plays a browser without a
  // session and one that holds a ticket.
  const auto post = [&](const std::string& path, const std::string& body, const std::string& cookie = "") {
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (!cookie.empty()) headers.push_back(cookie);
    return request(port, "POST", path, headers, body);
  };
  const auto ask = [&](const std::string& code) {
    return post("/api/auth/registration/code", R"({"code":")" + code + R"("})");
  };
  // Sends the password twice, as the form does. A ticket has two halves, the cookie and the token
  // text, and both are parameters so that a test can leave out or change either.
  const auto reg = [&](const std::string& cookie, const std::string& name, const std::string& password,
                       const std::string& token) {
    return post("/api/auth/register",
                R"({"username":")" + name + R"(","password":")" + password + R"(","password2":")" + password +
                    R"(","token":")" + token + R"("})",
                cookie);
  };
  // For granted replies only: the lookups are followed without a check, so a refusal, which has no
  // "data", must not be passed in.
  const auto token_of = [](const HttpReply& r) {
    auto v = kit::parse_json(r.body);
    return v->find("data")->find("token")->as_string();
  };
  constexpr const char* kRefused = R"({"error":{"code":20,"message":"invalid registration access code"},"status":"error"})";
  // The same answer for a missing ticket, a wrong one, a used one and an expired one, so the reply
  // does not say which of them it was.
  constexpr const char* kBadTicket = R"({"error":{"code":6,"message":"invalid password"},"status":"error"})";

  EXPECT_EQ(ask("Open-1").body, kRefused) << "no settings row";
  exec("INSERT INTO app_settings (id, registration_code, cycle_registration_code) VALUES (1, NULL, 0)");
  // The database starts without a settings row, then has one without a code. Both must refuse like
  // a wrong code, so an unset code does not let everybody in.
  EXPECT_EQ(ask("Open-1").body, kRefused) << "no code set";
  exec("UPDATE app_settings SET registration_code = 'Open-1'");
  // Near misses: another case, a space too many, a character short and nothing at all. The code
  // has to match exactly.
  for (const char* wrong : {"open-1", "Open-1 ", "Open-", ""}) {
    auto r = ask(wrong);
    EXPECT_EQ(r.body, kRefused) << wrong;
    EXPECT_FALSE(r.has("set-cookie")) << wrong << ": nothing stored";
  }
  EXPECT_EQ(reg("", "newbie", "Good-pass1!", "x").body, kBadTicket) << "no access code asked for";

  auto granted = ask("Open-1");
  const std::string token = token_of(granted);
  EXPECT_EQ(granted.body, R"({"data":{"token":")" + token +
                              R"(","expiration_seconds":120},"message":"registration authorization granted","status":"success"})");
  EXPECT_EQ(token.size(), 30u);
  // The cookie half of the ticket. It is used for all the attempts below, which works because a
  // refused registration does not use the ticket up.
  const std::string cookie = "Cookie: " + cookie_of(granted);

  // One rule is broken at a time: the wrong token gives 6, a password that is too short, too long
  // or without a capital gives 5, and a name already taken gives 21.
  struct Refusal {
    const char* name;
    const char* password;
    std::string token;
    std::int64_t code;
  } refusals[] = {
      {"newbie", "Good-pass1!", "not the ticket", 6},
      {"newbie", "Short1!", token, 5},
      {"newbie", "Aa1!aaaaaaaaaaaaaaaaaaaaaaaaaaaaa", token, 5},  // 33 characters
      {"newbie", "nouppercase1!", token, 5},
      {"jo", "Good-pass1!", token, 21},
  };
  for (const auto& r : refusals) EXPECT_EQ(code_of(reg(cookie, r.name, r.password, r.token)), r.code) << r.password;
  {
    auto broken = kit::parse_json(reg(cookie, "newbie", "Short1!", token).body);
    // The expected text comes from the rule itself, called with the same password, so rewording
    // the rule does not break this test.
    const auto rule = kt_app_lib::web::request::password::is_acceptable_password("Short1!", "Short1!");
    EXPECT_EQ(broken->find("error")->find("message")->as_string(), rule->to_error_string()) << "the rule's own text";
    EXPECT_EQ(broken->find("data"), nullptr);
    EXPECT_EQ(broken->find("message"), nullptr);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM user WHERE username = 'newbie'"), 0);

  // A password of exactly 32 characters is fine; the account is logged in at once.
  const std::string password32 = "Aa1!" + std::string(28, 'b');
  auto made = reg(cookie, "newbie", password32, token);
  EXPECT_EQ(made.status, 200u);
  const auto newbie = id_of("newbie");
  EXPECT_NE(made.body.find(R"("message":"successful login for user: newbie, user_id: )" + std::to_string(newbie)),
            std::string::npos)
      << made.body;
  EXPECT_EQ(events("create account", newbie), 1);
  EXPECT_EQ(scalar("SELECT role FROM user WHERE id = " + std::to_string(newbie)), 1);
  // The registration's own reply carries the session, so no separate login is needed.
  EXPECT_EQ(request(port, "GET", "/api/test/me", {"Cookie: " + cookie_of(made)}).status, 200u);
  EXPECT_EQ(scalar("SELECT count(*) FROM app_settings WHERE registration_code = 'Open-1'"), 1) << "cycling is off";

  // The old cookie still holds the ticket: it is used, so it makes no second account.
  EXPECT_EQ(reg(cookie, "second", "Good-pass1!", token).body, kBadTicket);
  EXPECT_EQ(scalar("SELECT count(*) FROM user WHERE username = 'second'"), 0);

  // With cycling on, a registration replaces the code with 12 new characters.
  exec("UPDATE app_settings SET cycle_registration_code = 1");
  auto again = ask("Open-1");
  // Registers with a ticket bought with the current code. The code is replaced by the registration
  // and not by asking for the ticket, and the old one is gone afterwards.
  EXPECT_EQ(reg("Cookie: " + cookie_of(again), "third", "Good-pass1!", token_of(again)).status, 200u);
  EXPECT_EQ(scalar("SELECT count(*) FROM app_settings WHERE registration_code = 'Open-1'"), 0);
  EXPECT_EQ(scalar("SELECT length(registration_code) FROM app_settings"), 12);

  // A ticket lives 120 s.
  exec("UPDATE app_settings SET registration_code = 'Open-2', cycle_registration_code = 0");
  auto late = ask("Open-2");
  // 121 s, one second past the ticket's life. Cookie and token are both right, so age is the one
  // thing wrong with it.
  clock.advance(121'000);
  EXPECT_EQ(reg("Cookie: " + cookie_of(late), "fourth", "Good-pass1!", token_of(late)).body, kBadTicket);
}

// The password reset: asked for by name (an administrator must grant it) or by the
// logged-in account, then done with the ticket once.
TEST_F(Api, PasswordResetRequestAndReset) {
  ASSERT_NE(port, 0);
  TestClock clock;
  const auto jo = id_of("jo");
  // Asks for a reset by name. With no cookie it is a browser the server has not seen; with one it
  // is the browser, or the logged-in account, that the cookie stands for.
  const auto ask = [&](const std::string& name, const std::string& cookie = "") {
    std::vector<std::string> headers;
    if (!cookie.empty()) headers.push_back(cookie);
    return request(port, "GET", "/api/auth/password/reset?username=" + name, headers);
  };
  // Carries out the reset. The name in the body has to be the one the ticket was made for, so it
  // is a parameter of its own.
  const auto reset = [&](const std::string& cookie, const std::string& name, const std::string& password,
                         const std::string& token) {
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (!cookie.empty()) headers.push_back(cookie);
    return request(port, "POST", "/api/auth/password/reset", headers,
                   R"({"username":")" + name + R"(","password":")" + password + R"(","password2":")" + password +
                       R"(","token":")" + token + R"("})");
  };
  const auto token_of = [](const HttpReply& r) {
    auto v = kit::parse_json(r.body);
    return v->find("data")->find("token")->as_string();
  };

  EXPECT_EQ(ask("nobody").body, R"({"error":{"code":5,"message":"invalid username"},"status":"error"})");
  EXPECT_EQ(request(port, "GET", "/api/auth/password/reset").status, 400u) << "no username";
  // The answer while a grant is awaited: code 2 and no token. Code 1 goes with a grant by an
  // administrator and code 0 with a logged-in account asking for itself.
  constexpr const char* kNotified =
      R"({"data":{"token":null,"username":null,"code":2},"message":"an administrator has been notified of your password reset request","status":"success"})";
  auto asked = ask("jo");
  EXPECT_EQ(asked.body, kNotified);
  // What ties the request to this browser. The later steps go on with this cookie, because a grant
  // is answered only to the browser that asked.
  const std::string browser = "Cookie: " + cookie_of(asked);
  EXPECT_EQ(ask("jo", browser).body, kNotified);
  // The audit row is queued, so it is waited for. The flag in the account's row is set by the time
  // the request is answered and can be read at once.
  EXPECT_TRUE(wait_for([&] { return events("password update requested", jo) == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(scalar("SELECT password_update_requested FROM user WHERE id = " + std::to_string(jo)), 1);

  // Logged in: a ticket for the session's own account, whatever name was asked for.
  const std::string admin_session = session_of("admin", kAdminPassword);
  // Asks for "jo" with the administrator's session and gets a ticket for "admin". The session
  // decides, otherwise a logged-in user could obtain a ticket for somebody else.
  auto own = ask("jo", admin_session);
  EXPECT_EQ(own.body, R"({"data":{"token":")" + token_of(own) +
                          R"(","username":"admin","code":0},"message":"reset password request granted","status":"success"})");

  // Granted by an administrator.
  exec("UPDATE user SET password_update_granted = 1 WHERE id = " + std::to_string(jo));
  // Same browser, same question. The grant in the database turns the answer from "notified" into a
  // ticket with code 1.
  auto granted = ask("jo", browser);
  const std::string token = token_of(granted);
  EXPECT_EQ(granted.body, R"({"data":{"token":")" + token +
                              R"(","username":"jo","code":1},"message":"an administrator has granted your password reset request","status":"success"})");
  const std::string cookie = "Cookie: " + cookie_of(granted);

  // Each row spoils one part of a reset that would otherwise go through: no ticket in the session
  // gives 16, a token or name that does not fit it gives 8, and a password against the rules or
  // equal to the old one gives 5. The ticket survives them all, as the successful reset after them
  // uses the same one.
  struct Refusal {
    const char* what;
    std::string cookie;
    const char* name;
    const char* password;
    std::string token;
    std::int64_t code;
  } refusals[] = {
      {"no ticket in the session", "", "jo", "New-pass1!", token, 16},
      {"another ticket text", cookie, "jo", "New-pass1!", "not the ticket", 8},
      {"another name", cookie, "admin", "New-pass1!", token, 8},
      {"a broken rule", cookie, "jo", "short", token, 5},
      {"the old password", cookie, "jo", "Right-pass1!", token, 5},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(code_of(reset(r.cookie, r.name, r.password, r.token)), r.code) << r.what;
  EXPECT_NE(reset(cookie, "jo", "Right-pass1!", token).body.find("cannot be the same as your previous password"),
            std::string::npos);

  auto done = reset(cookie, "jo", "New-pass1!", token);
  EXPECT_EQ(done.body, R"({"data":{"token":null,"username":null,"code":1},"message":"successfully reset password","status":"success"})");
  EXPECT_EQ(login("jo", "New-pass1!").status, 200u);
  EXPECT_NE(login("jo", "New-pass1!").body.find("successful login"), std::string::npos);
  // The two flags are added up so that a single query shows both to be 0.
  EXPECT_EQ(scalar("SELECT password_update_requested + password_update_granted FROM user WHERE id = " +
                   std::to_string(jo)),
            0);
  EXPECT_TRUE(wait_for([&] { return events("changed password", jo) == 1; }, std::chrono::seconds(10)));
  // Used once and then refused, although this cookie still holds the ticket. A different new
  // password is sent, so the rule against repeating the old one cannot be the reason.
  EXPECT_EQ(code_of(reset(cookie, "jo", "Other-pass1!", token)), 8) << "the ticket is used";
  EXPECT_EQ(ask("jo").body, kNotified) << "both flags were cleared";

  // A ticket lives 120 s.
  auto mine = ask("admin", admin_session);
  clock.advance(121'000);
  EXPECT_EQ(code_of(reset("Cookie: " + cookie_of(mine), "admin", "Another-pass1!", token_of(mine))), 18);
}

// A reset granted by an administrator goes to the browser that asked for it, and only
// when it asked alone: a second browser asking while the request waits (before or after
// the grant) makes it void. Nobody then receives a ticket from that grant, both hear that
// the administrator was notified, the audit says the request was contested, and the next
// request starts afresh. The one who asks cannot be told apart from the account holder,
// so a lone request is the only one a grant can safely answer.
TEST_F(Api, AGrantedResetGoesOnlyToABrowserThatAskedAlone) {
  ASSERT_NE(port, 0);
  const std::string admin = session_of("admin", kAdminPassword);
  constexpr const char* kNotified =
      R"({"data":{"token":null,"username":null,"code":2},"message":"an administrator has been notified of your password reset request","status":"success"})";
  // The browser that the open request belongs to. text() gives "<null>" for an empty column and
  // for a missing row alike, and either way nobody is bound.
  const auto binding = [&](std::int32_t id) {
    return text("SELECT browser FROM password_reset_request WHERE id = " + std::to_string(id));
  };
  const auto contested = [&](std::int32_t id) {
    return scalar("SELECT count(*) FROM log_event WHERE user_id = " + std::to_string(id) +
                  " AND detail LIKE '%contested%'");
  };
  // A browser keeps the cookie it is given, as a browser does; "stranger" sends none.
  struct Browser {
    std::string cookie;
    // False for a client that drops the cookies it gets. Each of its questions then arrives as a
    // browser the server has not seen before.
    bool keeps = true;
  };

  struct Case {
    const char* what;
    // b: bob asks; a: the attacker asks; s: a stranger without a cookie asks;
    // g: the administrator grants the account's reset.
    const char* steps;
    // Per step: N the "notified" reply, T a ticket, '.' for a grant.
    const char* replies;
    // How often a second browser joins an open request within the steps. In "agbab" bob's first
    // question contests the first request and voids it, the next question starts a new one, and
    // bob's second question contests that, which makes 2.
    std::int64_t contests;
  } cases[] = {
      {"bob alone", "bgb", "N.T", 0},
      {"the attacker first, both before the grant", "abg", "NN.", 1},
      {"the attacker second, both before the grant", "bag", "NN.", 1},
      {"the attacker first, bob after the grant", "agb", "N.N", 1},
      {"the attacker after the grant", "bga", "N.N", 1},
      {"a stranger without a cookie after the grant", "bgs", "N.N", 1},
      {"the attacker before and after bob, the grant between", "agbab", "N.NNN", 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "bob" + std::to_string(++n);
    const auto id = new_account(name);
    // A browser that asked for another account before: it holds a request id already.
    Browser bob, attacker, stranger{"", false};
    {
      const std::string other_name = "other" + std::to_string(n);
      (void)new_account(other_name);
      auto other = request(port, "GET", "/api/auth/password/reset?username=" + other_name);
      ASSERT_TRUE(other.has("set-cookie")) << c.what;
      // An id obtained while asking about some other account. It must not count as having asked
      // for bob's, or a browser could collect one in advance.
      attacker.cookie = "Cookie: " + cookie_of(other);
    }
    // Asks for this round's account as one of the three browsers and stores the cookie that comes
    // back, as later steps depend on being recognised. It takes the browser by reference for that
    // reason.
    const auto ask = [&](Browser& browser) {
      std::vector<std::string> headers;
      if (!browser.cookie.empty()) headers.push_back(browser.cookie);
      auto r = request(port, "GET", "/api/auth/password/reset?username=" + name, headers);
      if (browser.keeps && r.has("set-cookie")) browser.cookie = "Cookie: " + cookie_of(r);
      return r;
    };
    std::string ticket;
    for (std::size_t i = 0; c.steps[i] != '\0'; ++i) {
      const std::string step = std::string(c.what) + ", step " + std::to_string(i + 1) + " '" + c.steps[i] + "'";
      if (c.steps[i] == 'g') {
        // The grant goes through the administrator's route and not through SQL, so whatever the
        // server does along with a grant happens here as well.
        auto granted = request(port, "POST", users(id, "/info"), {admin, "Content-Type: application/json"},
                               R"({"info":{"password_update_granted":true}})");
        ASSERT_EQ(code_of(granted), 0) << step << ": " << granted.body;
        continue;
      }
      Browser& who = c.steps[i] == 'b' ? bob : c.steps[i] == 'a' ? attacker : stranger;
      auto r = ask(who);
      if (c.replies[i] == 'N') {
        EXPECT_EQ(r.body, kNotified) << step;
      } else {
        ASSERT_NE(r.body.find(R"("code":1)"), std::string::npos) << step << ": " << r.body;
        // Compares addresses, that is, which browser asked, and not the cookies, which change
        // along the way.
        EXPECT_EQ(&who, &bob) << step << ": only bob's browser may get the ticket";
        ticket = kit::parse_json(r.body)->find("data")->find("token")->as_string();
      }
    }
    // The contested rounds need more work: the request must be void now, a grant given to the void
    // request must open nothing, and bob must still be able to get his reset in the end. The steps
    // below go through that in order, and each depends on the one before.
    if (c.contests > 0) {
      EXPECT_TRUE(wait_for([&] { return contested(id) >= c.contests; }, std::chrono::seconds(10)))
          << c.what << ": the audit says the request was contested";
      EXPECT_EQ(ticket, "") << c.what;
      // Void: no flag for the administrator to act on and nobody bound, so the grant
      // given before (or the one an administrator gives now) opens nothing.
      // A grant given after the request was void stands until the next request.
      const bool granted_last = std::string_view(c.steps).ends_with('g');
      EXPECT_EQ(scalar("SELECT password_update_requested FROM user WHERE id = " + std::to_string(id)), 0) << c.what;
      EXPECT_EQ(scalar("SELECT password_update_granted FROM user WHERE id = " + std::to_string(id)), granted_last ? 1 : 0)
          << c.what;
      EXPECT_EQ(binding(id), "<null>") << c.what;
      auto late = request(port, "POST", users(id, "/info"), {admin, "Content-Type: application/json"},
                          R"({"info":{"password_update_granted":true}})");
      ASSERT_EQ(code_of(late), 0) << c.what << ": " << late.body;
      // The first question after the void begins a new request, now bound to this browser, and
      // removes the stale grant. The second shows that this browser, though alone, still has to
      // wait for a grant of its own.
      EXPECT_EQ(ask(attacker).body, kNotified) << c.what << ": a grant given after the request was void";
      EXPECT_EQ(ask(attacker).body, kNotified) << c.what << ": a grant given after the request was void";
      EXPECT_EQ(scalar("SELECT password_update_granted FROM user WHERE id = " + std::to_string(id)), 0)
          << c.what << ": a new request needs a grant of its own";
      // Bob's next request contests the attacker's new one; the one after starts afresh
      // and is his alone.
      EXPECT_EQ(ask(bob).body, kNotified) << c.what << ": contested";
      EXPECT_EQ(ask(bob).body, kNotified) << c.what << ": afresh";
      ASSERT_EQ(code_of(request(port, "POST", users(id, "/info"), {admin, "Content-Type: application/json"},
                                R"({"info":{"password_update_granted":true}})")),
                0);
      // Asked and granted without interference, bob's request now gives him a ticket. A contest
      // delays the reset but does not shut the account holder out for good.
      auto r = ask(bob);
      ASSERT_NE(r.body.find(R"("code":1)"), std::string::npos) << c.what << ": bob alone, granted: " << r.body;
      ticket = kit::parse_json(r.body)->find("data")->find("token")->as_string();
    }
    ASSERT_FALSE(ticket.empty()) << c.what;
    // Both kinds of round end here with a ticket of bob's. Using it shows that it is a working one
    // and not just a reply of the right shape.
    auto done = request(port, "POST", "/api/auth/password/reset", {bob.cookie, "Content-Type: application/json"},
                        R"({"username":")" + name + R"(","password":"New-pass1!","password2":"New-pass1!","token":")" +
                            ticket + R"("})");
    EXPECT_NE(done.body.find("successfully reset password"), std::string::npos) << c.what << ": " << done.body;
    EXPECT_EQ(binding(id), "<null>") << c.what << ": the request is over";
    // Audit rows are written in order: once the change is, every row before it is.
    ASSERT_TRUE(wait_for([&] { return events("changed password", id) == 1; }, std::chrono::seconds(10))) << c.what;
    // A contested round has the contests of its steps and the one bob caused afterwards: "abg"
    // gives 1 + 1 = 2 rows. An undisturbed round must have none, which can be said only because
    // the row waited for above was written last.
    EXPECT_EQ(contested(id), c.contests == 0 ? 0 : c.contests + 1) << c.what << ": one row per contest";
    EXPECT_EQ(events("password update revoked", id), c.contests == 0 ? 0 : c.contests + 1) << c.what;
  }
}

// A password change ends every other session of the account, on both servers, however
// it was made: by the account itself, through a granted reset, or by the administrator's
// reset. The session that made it stays.
TEST_F(Api, APasswordChangeEndsTheAccountsOtherSessions) {
  ASSERT_NE(port, 0);
  start_ws();
  ASSERT_NE(ws_port, 0);
  const auto json = [](const std::string& cookie) {
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (!cookie.empty()) headers.push_back(cookie);
    return headers;
  };
  const auto ticket_of = [](const HttpReply& r) {
    return kit::parse_json(r.body)->find("data")->find("token")->as_string();
  };
  // Asks for a ticket with `cookie`, then sets the new password with it; the cookie the
  // browser holds afterwards.
  const auto reset = [&](const std::string& cookie, const std::string& name, const std::string& password) {
    auto asked = request(port, "GET", "/api/auth/password/reset?username=" + name, cookie.empty() ? std::vector<std::string>{} : std::vector<std::string>{cookie});
    const std::string holding = asked.has("set-cookie") ? "Cookie: " + cookie_of(asked) : cookie;
    auto done = request(port, "POST", "/api/auth/password/reset", json(holding),
                        R"({"username":")" + name + R"(","password":")" + password + R"(","password2":")" + password +
                            R"(","token":")" + ticket_of(asked) + R"("})");
    EXPECT_NE(done.body.find("successful"), std::string::npos) << name << ": " << done.body;
    return done.has("set-cookie") ? "Cookie: " + cookie_of(done) : holding;
  };
  // Accepted on a worker, on the I/O thread and on the WebSocket, since each of them checks the
  // session in its own place.
  const auto stands = [&](const std::string& session) {
    return request(port, "GET", "/api/test/me", {session}).status == 200u &&
           request(port, "GET", "/api/test/me/quick", {session}).status == 200u && upgrade(session).status == 101u;
  };
  // Refused in all three places. This is not the opposite of `stands`: a session refused in one
  // place and accepted in another satisfies neither, and so fails whichever of the two a case
  // expects.
  const auto ended = [&](const std::string& session) {
    return request(port, "GET", "/api/test/me", {session}).body == kUnauthorized &&
           request(port, "GET", "/api/test/me/quick", {session}).body == kUnauthorized &&
           upgrade(session).status == 200u;
  };

  // Three ways to change a password. Each returns the cookie its browser holds afterwards, because
  // the change may renew the session that made it.
  struct Case {
    const char* how;
    const char* name;
    const char* password;  // the password at the start
    // Makes the change from `changer` (a session of the account, or none); the cookie
    // that session holds afterwards.
    std::function<std::string(const std::string& changer)> change;
    // False for the reset of someone who is not logged in. No session has made the change then, so
    // all the account's earlier ones must end, `changer` included.
    bool changer_logged_in;
  } cases[] = {
      {"by the account itself", "jo", kPassword,
       [&](const std::string& changer) { return reset(changer, "jo", "Jo-new-pass1!"); }, true},
      {"through a granted reset", "kim", kPassword,
       [&](const std::string&) {
         // Asked first and granted second, in this order, because the grant answers a request that
         // is already waiting. The cookie from the first question then identifies the browser.
         auto asked = request(port, "GET", "/api/auth/password/reset?username=kim");
         exec("UPDATE user SET password_update_granted = 1 WHERE username = 'kim'");
         return reset("Cookie: " + cookie_of(asked), "kim", "Kim-new-pass1!");
       },
       false},
      {"by the administrator's reset", "admin", kAdminPassword,
       [&](const std::string& changer) {
         auto done = request(port, "POST", "/api/system/admin/password/reset", {changer});
         // This route puts back the administrator's default password, which is the one already in
         // use here. Even so the other sessions have to end: what counts is that the password was
         // set, not that it differs.
         EXPECT_NE(done.body.find("successfully reset admin password"), std::string::npos) << done.body;
         return done.has("set-cookie") ? "Cookie: " + cookie_of(done) : changer;
       },
       true},
  };
  {
    auto conn = Connection::open(db_path);
    ASSERT_TRUE(kt_app_lib::db::user::create_new_user(*conn, "bystander", kPassword));
  }
  const std::string bystander = session_of("bystander", kPassword);
  for (const auto& c : cases) {
    // Two separate logins of one account. The first stands for a copy of a cookie in other hands,
    // the second makes the change, so the test can see that one ends while the other stays.
    const std::string stolen = session_of(c.name, c.password);
    const std::string changer = session_of(c.name, c.password);
    ASSERT_TRUE(stands(stolen)) << c.how;
    const std::string kept = c.change(c.changer_logged_in ? changer : "");
    EXPECT_TRUE(ended(stolen)) << c.how << ": a copy of an older cookie";
    if (c.changer_logged_in) {
      EXPECT_TRUE(stands(kept)) << c.how << ": the session that made the change";
    } else {
      EXPECT_TRUE(ended(changer)) << c.how << ": every session logged in before";
    }
    // An account that has nothing to do with the change, tried after each one, so that ending all
    // sessions of everybody would not pass.
    EXPECT_TRUE(stands(bystander)) << c.how << ": a session of another account";
  }
}

// Logins with the old password that are under way while the password changes: every
// one that checked the old password ends with the change, on both servers, however late
// its reply is sent. Logins that come after the change are refused; the session that
// made the change stays.
TEST_F(Api, EveryLoginThatCheckedTheOldPasswordEndsWithItsChange) {
  ASSERT_NE(port, 0);
  start_ws();
  ASSERT_NE(ws_port, 0);
  new_account("racer");
  // Logged in before the rush, with the old password. It is the session that will change the
  // password and must outlast it.
  const std::string changer = session_of("racer", kPassword);
  // More than the password-check threads: logins wait in line too. Each client comes from
  // an address of its own, as an address holds only a share of the checks.
  constexpr int kClients = 6;
  constexpr int kLoginsPerClient = 200;  // a bound; each client stops at its first refusal
  struct Login {
    std::string cookie;
    // Whether the reply came in after the change had begun. These are the interesting logins: the
    // old password may have been checked before the change and the reply sent after it.
    bool answered_during_change;
  };
  // Guards `logins`, which all the clients append to. The two atomics are kept apart from it
  // because they are read and written on their own.
  std::mutex mutex;
  std::condition_variable progressed;
  std::vector<Login> logins;
  std::atomic<bool> changing{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int n = 0; n < kLoginsPerClient; ++n) {
        // Client i comes from 127.0.0.(2 + i), that is from .2 to .7, so none shares an address
        // with the other requests of the test, which come from .1.
        auto r = login("racer", kPassword, {}, 2 + i);
        const bool during = changing.load();
        // A client stops at its first refusal. By design that is its first attempt after the
        // change, and from then on the old password has nothing more to show.
        if (code_of(r) != 0 || !r.has("set-cookie")) {
          ++refused;
          break;
        }
        std::lock_guard lock(mutex);
        logins.push_back({"Cookie: " + cookie_of(r), during});
        progressed.notify_all();
      }
    });
  }
  {
    // The clients are under way before the change starts.
    std::unique_lock lock(mutex);
    // Two logins per client on average, 12 in all, so the rush is well under way before the
    // change. The wait has a limit, so a server that answers nobody does not hang the test.
    progressed.wait_for(lock, std::chrono::seconds(60), [&] { return logins.size() >= 2 * kClients; });
  }
  // Raised before the ticket is asked for, so the span it marks begins a little before the change
  // itself and takes in the logins that overlap with it.
  changing = true;
  auto asked = request(port, "GET", "/api/auth/password/reset?username=racer", {changer});
  const std::string ticket = kit::parse_json(asked.body)->find("data")->find("token")->as_string();
  // The ticket's request renews the changer's cookie; the change goes with the renewed one.
  const std::string holder = asked.has("set-cookie") ? "Cookie: " + cookie_of(asked) : changer;
  auto done = request(port, "POST", "/api/auth/password/reset", {holder, "Content-Type: application/json"},
                      R"({"username":"racer","password":"Racer-new1!","password2":"Racer-new1!","token":")" + ticket +
                          R"("})");
  EXPECT_NE(done.body.find("successfully reset password"), std::string::npos) << done.body;
  const std::string kept = done.has("set-cookie") ? "Cookie: " + cookie_of(done) : holder;
  // The clients end at their first refusal, a login with the old password after the
  // change, or at their bound.
  for (auto& t : clients) t.join();
  // Every client must have ended by a refusal. One that used up its 200 logins instead would mean
  // that the old password kept working.
  EXPECT_EQ(refused, kClients) << "the old password still opens the account";

  std::size_t during = 0;
  for (const auto& l : logins) during += l.answered_during_change ? 1 : 0;
  // Guards against an empty proof: if no reply fell into the span of the change, the case this
  // test is about did not happen.
  EXPECT_GT(during, 0u) << "no login was under way while the password changed";
  std::size_t standing = 0;
  for (const auto& l : logins) {
    // As in the test before: ended means refused on a worker, on the I/O thread and on the
    // WebSocket. A login refused in just one or two of these places still counts as standing.
    const bool ended = request(port, "GET", "/api/test/me", {l.cookie}).body == kUnauthorized &&
                       request(port, "GET", "/api/test/me/quick", {l.cookie}).body == kUnauthorized &&
                       upgrade(l.cookie).status == 200u;
    if (!ended) ++standing;
  }
  EXPECT_EQ(standing, 0u) << "of " << logins.size() << " sessions of logins with the old password, " << during
                          << " answered while the password changed";
  EXPECT_EQ(request(port, "GET", "/api/test/me", {kept}).status, 200u) << "the session that made the change";
  EXPECT_EQ(upgrade(kept).status, 101u) << "the session that made the change, the WebSocket";
  // Each client's refused login counted as a failed one, enough for a lockout.
  exec("UPDATE user SET failed_login_count = 0, failed_login_lockout_start = NULL WHERE username = 'racer'");
  const auto fresh = login("racer", "Racer-new1!");
  EXPECT_NE(fresh.body.find("successful login"), std::string::npos) << "the new password: " << fresh.body;
}

// Registration refuses names that pose as another (white space around them, invisible
// characters, the reserved names in another case), break a log line or do not fit the
// session cookie; accounts made before keep working, and a reply too large to send is
// answered with an error, never dropped.
TEST_F(Api, RegistrationRefusesNamesThatPoseAsOthersOrDoNotFit) {
  ASSERT_NE(port, 0);
  LogCapture logs;
  exec("INSERT INTO app_settings (id, registration_code, cycle_registration_code) VALUES (1, 'Open-1', 0)");
  auto granted = request(port, "POST", "/api/auth/registration/code", {"Content-Type: application/json"},
                         R"({"code":"Open-1"})");
  ASSERT_EQ(code_of(granted), 0) << granted.body;
  const std::string cookie = "Cookie: " + cookie_of(granted);
  // One ticket serves for all the refused names and for the accepted one at the end, since a
  // refusal leaves it unused.
  const std::string token = kit::parse_json(granted.body)->find("data")->find("token")->as_string();
  // `name` as a JSON string literal (escapes included).
  const auto reg = [&](const std::string& name) {
    return request(port, "POST", "/api/auth/register", {cookie, "Content-Type: application/json"},
                   R"({"username":)" + name + R"(,"password":"Good-pass1!","password2":"Good-pass1!","token":")" +
                       token + R"("})");
  };
  constexpr const char* kRefused = R"({"error":{"code":5,"message":"invalid username"},"status":"error"})";
  // 31 + 2 + 31: the letter in the middle takes two bytes in UTF-8, so these are 63 characters but
  // 64 bytes. The limit is therefore shown to count bytes, and one more letter makes 65.
  const std::string longest = std::string(31, 'x') + "\u00e9" + std::string(31, 'y');  // 64 bytes
  struct Case {
    const char* what;
    std::string json;
  } refused[] = {
      {"empty", R"("")"},
      {"a leading space", R"(" admin")"},
      {"a trailing space", R"("admin ")"},
      {"a zero-width space", R"("admin\u200b")"},
      {"a line feed", R"("ad\nmin")"},
      {"a tab", R"("guest\t")"},
      {"a next-line character", R"("ad\u0085min")"},
      {"a line separator", R"("ad\u2028min")"},
      {"a right-to-left override", R"("\u202enimda")"},
      {"a no-break space at the end", R"("jo\u00a0")"},
      {"the administrator in capitals", R"("ADMIN")"},
      {"the guest in mixed case", R"("Guest")"},
      {"65 bytes", "\"" + longest + "z\""},
      {"60,000 characters", "\"" + std::string(60'000, 'n') + "\""},
  };
  for (const auto& c : refused) EXPECT_EQ(reg(c.json).body, kRefused) << c.what;
  // The reserved "admin" and "guest" and the fixture's "jo" and "kim", and nobody else.
  EXPECT_EQ(scalar("SELECT count(*) FROM user"), 4) << "no account made";

  auto fine = reg("\"" + longest + "\"");
  EXPECT_NE(fine.body.find("successful login"), std::string::npos) << "64 bytes: " << fine.body;

  // An account of an older start with a name too long for the cookie: its login is
  // answered, with an error, and logged.
  {
    auto conn = Connection::open(db_path);
    // Written through the database function, which does not apply the rules for registration. That
    // is how an account with such a name can exist at all.
    ASSERT_TRUE(kt_app_lib::db::user::create_new_user(*conn, std::string(60'000, 'o'), kPassword));
  }
  // Name and password are right, but the name goes into the session cookie and 60,000 characters
  // make the reply's head too large. The client must get an answer nonetheless, and no cookie.
  auto huge = login(std::string(60'000, 'o'), kPassword);
  EXPECT_EQ(huge.status, 500u) << huge.body;
  EXPECT_EQ(huge.body, R"({"message":"internal server error","status":"error"})");
  EXPECT_FALSE(huge.has("set-cookie"));
  EXPECT_EQ(logs.count(kit::log::Level::Error, "reply not sent: "), 1u);

  // A head Beast cannot hold at all.
  auto head = request(port, "GET", "/api/test/huge-header", {session_of("jo", kPassword)});
  EXPECT_EQ(head.status, 500u) << head.body;
  EXPECT_EQ(head.body, R"({"message":"internal server error","status":"error"})");
  // The second failure of this kind in the test; the capture has been counting since its start, so
  // the one above is included.
  EXPECT_EQ(logs.count(kit::log::Level::Error, "reply not sent: "), 2u);
}

// One address gets ten wrong access codes a minute; then every check is refused, the
// right code too, until the minute is over.
TEST_F(Api, AccessCodeGuessesAreLimitedPerAddress) {
  ASSERT_NE(port, 0);
  TestClock clock;
  exec("INSERT INTO app_settings (id, registration_code, cycle_registration_code) VALUES (1, 'Open-1', 0)");
  const auto ask = [&](const std::string& code) {
    return request(port, "POST", "/api/auth/registration/code", {"Content-Type: application/json"},
                   R"({"code":")" + code + R"("})");
  };
  constexpr const char* kRefused = R"({"error":{"code":20,"message":"invalid registration access code"},"status":"error"})";
  // Twelve right codes, more than the ten failures allowed, come first. If successes counted too,
  // the limit would strike within this loop.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(code_of(ask("Open-1")), 0) << "right code " << i << ": not a failure";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ask("guess" + std::to_string(i)).body, kRefused) << "guess " << i;
  // The steps add up to 0, 59 and 60 s after the failures. At 59 s the right code is still
  // refused, and at exactly 60 s it is accepted again. The attempts made in between do not
  // lengthen the wait.
  struct Step {
    const char* when;
    kit::time::Millis advance;
    bool accepted;
  } steps[] = {
      {"right after the tenth failure", 0, false},
      {"a second before the minute is over", 59'000, false},
      {"when the minute is over", 1000, true},
  };
  for (const auto& st : steps) {
    clock.advance(st.advance);
    auto r = ask("Open-1");
    EXPECT_EQ(r.body == kRefused, !st.accepted) << st.when << ": " << r.body;
    EXPECT_EQ(r.has("set-cookie"), st.accepted) << st.when;
  }
}

// Registration and reset bodies must carry every field, the ticket's text included.
TEST_F(Api, AResetOrRegistrationBodyWithoutItsTicketIsABadRequest) {
  ASSERT_NE(port, 0);
  // Two ways to leave the ticket out, on both routes: the member missing and the member null. Each
  // is turned down while the body is read, with 400, so the answer is the same whether or not the
  // client has a ticket in its session.
  for (const char* path : {"/api/auth/password/reset", "/api/auth/register"}) {
    for (const char* body : {R"({"username":"jo","password":"New-pass1!","password2":"New-pass1!"})",
                             R"({"username":"jo","password":"New-pass1!","password2":"New-pass1!","token":null})"}) {
      auto r = request(port, "POST", path, {"Content-Type: application/json"}, body);
      EXPECT_EQ(r.status, 400u) << path << " " << body << ": " << r.body;
      EXPECT_TRUE(r.body.starts_with("Json deserialize error: ")) << path << " " << body << ": " << r.body;
    }
  }
}

// The lab application's catalogues and its direct changes and reads of live state.
TEST_F(Api, LabStateRoutes) {
  // Runs as one story with a shared state, so the order of the cases matters: the pump and the
  // probe added to the lab get ids 1 and 2, and the later cases ask for exactly these.
  ASSERT_NE(port, 0);
  const std::string session = session_of("admin", kAdminPassword);
  const auto get = [&](const std::string& path) { return request(port, "GET", path, {session}); };
  const auto post = [&](const std::string& path, const std::string& body) {
    return request(port, "POST", path, {session, "Content-Type: application/json"}, body);
  };

  // Both catalogues are compared as whole texts, because the front end shows them in the order of
  // the reply. A reordered group or a changed label would otherwise pass unseen.
  auto containers = get("/api/app/containers/types");
  EXPECT_EQ(containers.status, 200u);
  EXPECT_EQ(containers.body,
            R"({"data":{"container_types":{"Beakers":[["100 mL beaker","100 mL beaker"],["20 mL beaker","20 mL beaker"],)"
            R"(["50 mL beaker","50 mL beaker"]],"Bottles":[["100 mL bottle","100 mL bottle"],["500 mL bottle","500 mL bottle"]],)"
            R"("Filters":[["TFF filter","TFF filter"]],"Jacketed Vessels":[["10 L Jacketed Vessel","10 L Jacketed Vessel"]],)"
            R"("Unions":[["T junction","T junction"]],"Vials":[["10 mL vial","10 mL vial"],["20 mL vial","20 mL vial"],)"
            R"(["30 mL vial","30 mL vial"],["4 mL vial","4 mL vial"],["8 mL vial","8 mL vial"]],"Wells":[["F type well","F type well"]]}},)"
            R"("message":"successfully fetched container types","status":"success"})");
  EXPECT_EQ(get("/api/app/devices/types").body,
            R"j({"data":{"device_types":{"(Factory)":[["Test Device","test_device"]],"Balance":"balance",)j"
            R"("Mass Flow":[["Meter","mass_flow_meter"],["Controller","mass_flow_controller"]],"Mixer":"mixer",)"
            R"("Optical Density Probe":"optical_density","Pressure":[["Controller","pressure_controller"],)"
            R"(["Transducer","pressure_transducer"]],"Pumps":[["Peristaltic","peristaltic_pump"],["Syringe","syringe_pump"]],)"
            R"("Temperature Probe":"temperature_probe","Valves":[["Pinch","pinch_valve"],["Solenoid","solenoid_valve"],)"
            R"(["Rotary",""]],"pH Probe":"ph_probe"}},"message":"successfully fetched device types","status":"success"})");

  struct Case {
    const char* what;
    const char* method;
    const char* path;
    const char* body;
    unsigned status;
    // The short forms are for replies with parts that are not fixed here. A bare "..." accepts any
    // body and leaves the status as the whole check.
    std::string reply;  // whole, its start when it ends in "...", a part of it after "~"
  } cases[] = {
      {"a container", "POST", "/api/app/container/create/5", R"({"type":"20 mL beaker"})", 200,
       R"({"data":{"0":{"container":...)"},
      {"the next container id", "POST", "/api/app/container/create/5", R"({"type":"TFF filter"})", 200,
       R"({"data":{"1":{"container":...)"},
      {"a catalogue entry that is no container kind", "POST", "/api/app/container/create/5", R"({"type":"F type well"})",
       400, R"({"message":"error adding new container","error":{"code":15,"message":""},"status":"error"})"},
      {"a pump in the lab", "POST", "/api/app/device/add/L", R"({"type":"peristaltic_pump"})", 200,
       R"({"data":{"1":{...)"},
      {"a kind without a model", "POST", "/api/app/device/add/L", R"({"type":"mixer"})", 400,
       R"({"message":"error adding new device","error":{"code":14,"message":"Invalid Type"},"status":"error"})"},
      {"a probe in the lab", "POST", "/api/app/device/add/L", R"({"type":"ph_probe"})", 200, R"({"data":{"2":{...)"},
      {"the probe's parameters", "GET", "/api/app/device/sim/L?device_id=2", "", 200,
       R"j({"data":[{"display":"pH Probe 0 value (pH)","dtype":"float","index":0,"key":"value","value":7.0},...)j"},
      {"new noise, read back", "POST", "/api/app/device/sim/L",
       R"j({"device_id":2,"params":[{"display":"pH Probe 0 noise (pH)","dtype":"float","index":0,"key":"noise","value":0.5}]})j",
       200, R"j(~{"display":"pH Probe 0 noise (pH)","dtype":"float","index":0,"key":"noise","value":0.5}],"message":"successfully updated sim params")j"},
      {"a pump has none", "GET", "/api/app/device/sim/L?device_id=1", "", 200,
       R"({"data":null,"message":"successfully fetched sim params","status":"success"})"},
      {"no such device", "GET", "/api/app/device/sim/L?device_id=99", "", 200,
       R"({"data":null,"message":"successfully fetched sim params","status":"success"})"},
      {"a device id out of range", "GET", "/api/app/device/sim/L?device_id=256", "", 400, "Query deserialize error: ..."},
      {"no such device to update", "POST", "/api/app/device/sim/L", R"({"device_id":99,"params":[]})", 200,
       R"({"data":null,"message":"successfully updated sim params","status":"success"})"},
      {"a user without state", "GET", "/api/app/params/7", "", 200,
       R"({"data":{"stored_device_params":{},"stored_user_params":{}},"message":"fetched stored params for user: 7","status":"success"})"},
      {"recorded values", "POST", "/api/app/params/L", R"({"params":{},"request_id":"r1"})", 200, R"({"data":{...)"},
      {"a user id that is not one", "POST", "/api/app/device/add/l", R"({"type":"peristaltic_pump"})", 500, "..."},
      {"a negative user id", "GET", "/api/app/params/-1", "", 500, "..."},
      {"a body of the wrong type", "POST", "/api/app/device/add/L", R"({"kind":"x"})", 400, "Json deserialize error: ..."},
  };
  for (const auto& c : cases) {
    auto r = c.method == std::string("GET") ? get(c.path) : post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.reply.starts_with("~")) {
      EXPECT_NE(r.body.find(c.reply.substr(1)), std::string::npos) << c.what << ": " << r.body;
    } else if (c.reply.ends_with("...")) {
      // Takes the three dots off and compares the start.
      EXPECT_TRUE(r.body.starts_with(c.reply.substr(0, c.reply.size() - 3))) << c.what << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.what;
    }
  }
  // Three containers were asked for and one of them was refused, so two are left. The refusal must
  // not have used up a place.
  EXPECT_EQ(state->get_container_list(common::user::UserId::user(5)).size(), 2u);
  EXPECT_TRUE(state->get_device_list(common::user::UserId::lab()).get(1)) << "the lab's device is a simulated one";
}

// The application settings: stored as sent ("" clears a text), answered as the seven
// rows; only for administrators. And the administrator's password back to its default.
TEST_F(Api, ApplicationSettingsAndTheAdministratorsPasswordReset) {
  ASSERT_NE(port, 0);
  const std::string admin = session_of("admin", kAdminPassword);
  const std::string jo = session_of("jo", "Right-pass1!");
  const auto post = [&](const std::string& who, const std::string& path, const std::string& body) {
    return request(port, "POST", path, {who, "Content-Type: application/json"}, body);
  };
  const auto settings = [&](const std::string& body) {
    return post(admin, "/api/system/application/settings", body);
  };
  // Keeps three things apart that a plain read would blur: no row at all, a column that is NULL,
  // and a stored text. The row is always looked up by id 1.
  const auto column = [&](const std::string& name) {
    auto conn = Connection::open(db_path);
    SQLite::Statement s(conn->raw(), "SELECT " + name + " FROM app_settings WHERE id = 1");
    if (!s.executeStep()) return std::string("(no row)");
    return s.getColumn(0).isNull() ? std::string("NULL") : s.getColumn(0).getString();
  };

  // The blanks around the code and the 400 days are deliberate: the settings are stored as sent,
  // neither trimmed nor held to a range.
  auto first = settings(R"({"app_settings":{"registration_code":" spaced ","password_expiration_days":400}})");
  EXPECT_EQ(first.status, 200u) << first.body;
  EXPECT_TRUE(first.body.starts_with(R"({"data":[{)")) << first.body;
  EXPECT_TRUE(first.body.ends_with(R"(],"message":"successfully updated application settings","status":"success"})"))
      << first.body;
  EXPECT_EQ(column("registration_code"), " spaced ") << "a fresh database gets the row, then the change";
  EXPECT_EQ(column("password_expiration_days"), "400") << "ranges are not enforced";

  // Each step starts from what the ones before have left. A member that is missing or null leaves
  // the column alone, an empty text clears it to NULL, and an "id" in the body is ignored: the
  // column is still read from row 1, and there is still one row at the end.
  struct Step {
    const char* body;
    const char* column;
    const char* stored;
  } steps[] = {
      {R"({"app_settings":{}})", "registration_code", " spaced "},
      {R"({"app_settings":{"time_sync_address":"pool.example"}})", "time_sync_address", "pool.example"},
      {R"({"app_settings":{"time_sync_address":null}})", "time_sync_address", "pool.example"},
      {R"({"app_settings":{"time_sync_address":""}})", "time_sync_address", "NULL"},
      {R"({"app_settings":{"registration_code":""}})", "registration_code", "NULL"},
      {R"({"app_settings":{"allowed_failed_login_attempts":-3,"id":9}})", "allowed_failed_login_attempts", "-3"},
  };
  for (const auto& st : steps) {
    EXPECT_EQ(settings(st.body).status, 200u) << st.body;
    EXPECT_EQ(column(st.column), st.stored) << st.body;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM app_settings"), 1);
  auto bad = settings(R"("text")");
  EXPECT_EQ(bad.status, 400u);
  // The error names the type that was expected, which tells a caller that sent a bare text what
  // shape the body should have.
  EXPECT_NE(bad.body.find("struct SetAppSettingsRequestPayload"), std::string::npos) << bad.body;
  EXPECT_EQ(post(jo, "/api/system/application/settings", R"({"app_settings":{"registration_code":"x"}})").body,
            kUnauthorized);
  // The refusal to "jo" is checked in the database too: the code is still NULL and not "x".
  EXPECT_EQ(column("registration_code"), "NULL");

  // The reset leaves lockout state alone and queues its audit event.
  EXPECT_EQ(post(jo, "/api/system/admin/password/reset", "").body, kUnauthorized);
  // A stored value that the default password does not match. The login after the reset can then
  // succeed only if the reset has really written a new hash.
  exec("UPDATE user SET password_hash = 'pbkdf2:sha256:1$x$00' WHERE username = 'admin'");
  auto reset = post(admin, "/api/system/admin/password/reset", "");
  EXPECT_EQ(reset.body,
            R"({"data":{"token":null,"username":null,"code":1},"message":"successfully reset admin password to default value","status":"success"})");
  EXPECT_NE(login("admin", kAdminPassword).body.find("successful login"), std::string::npos);
  EXPECT_TRUE(wait_for([&] { return events("changed password", id_of("admin")) == 1; }, std::chrono::seconds(10)));
}

namespace ev = kt_events::events;

// The next event of `bus`, waiting at most 10 s; null when none came.
ev::EventPtr next_event(ev::GlobalChannels& bus) {
  // Waits against a fixed point in time, so the 10 s are the limit for the whole call. The caller
  // gets a null pointer and can report which event was missing.
  auto got = bus.rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  return got ? *got : nullptr;
}
// Looks without waiting, and takes an event out if there is one. It is therefore a check that ends
// a step, not a way to peek before next_event.
bool bus_is_quiet(ev::GlobalChannels& bus) { return !bus.rx.try_recv().has_value(); }

// Whether `body` is `expected`: whole, its start when that ends in "...", a part of it
// after "~".
::testing::AssertionResult reply_is(const std::string& body, const std::string& expected) {
  // "~" is looked at first, so in a text that begins with it trailing dots are taken literally. A
  // bare "..." leaves an empty start to compare and matches any reply.
  const bool ok = expected.starts_with("~")      ? body.find(expected.substr(1)) != std::string::npos
                  : expected.ends_with("...") ? body.starts_with(expected.substr(0, expected.size() - 3))
                                              : body == expected;
  if (ok) return ::testing::AssertionSuccess();
  // Shows both texts, so the tests do not have to add the reply to their own message.
  return ::testing::AssertionFailure() << "reply " << body << " is not " << expected;
}

// A user's whole live state, its drawing and its clearing; the mock lab's preset sets,
// announced on the bus last device first, and refused cross-site although they are GETs.
TEST_F(Api, SetupSandboxAndMockLabRoutes) {
  ASSERT_NE(port, 0);
  const std::string session = session_of("admin", kAdminPassword);
  // Takes further headers before the session's cookie, which the cross-site case at the end needs.
  const auto get = [&](const std::string& path, std::vector<std::string> headers = {}) {
    headers.push_back(session);
    return request(port, "GET", path, headers);
  };
  const auto post = [&](const std::string& path, const std::string& body) {
    return request(port, "POST", path, {session, "Content-Type: application/json"}, body);
  };
  const auto user7 = common::user::UserId::user(7);
  const auto lab = common::user::UserId::lab();

  // User 7 has not been mentioned before. Asking for the setup creates the state, so the reply is
  // a full one with empty values and not an error.
  auto fresh = get("/api/app/setup/7");
  EXPECT_EQ(fresh.status, 200u) << fresh.body;
  EXPECT_TRUE(reply_is(fresh.body,
                       R"({"data":{"setup_loading":false,"session_timestamp":null,"action_queue_error":false,"devices":...)"))
      << "a user never seen gets its state, keys in their own order";
  EXPECT_TRUE(fresh.body.ends_with(
      R"("logged_in":false,"session":{"sandbox_data":null,"session_timestamp":null,"setup_loading":null}},)"
      R"("message":"fetched setup for user: 7","status":"success"})"))
      << fresh.body;

  // The drawing's timestamp is answered as 0 although 99 and then 5 were posted: the server
  // reports its own stamp and does not take the client's. The last step gives the user a
  // container, so the clearing further down has something to remove.
  struct Step {
    const char* what;
    const char* path;
    const char* body;
    unsigned status;
    const char* reply;
  } steps[] = {
      {"a drawing", "/api/app/sandbox/7/update",
       R"({"sandbox_data":{"connections":{"1":{"port_0_class":"in"}},"containers":{},"devices":{}},"session_timestamp":99})",
       200, R"({"data":{"session_timestamp":0},"message":"updated user sandbox data for user: 7","status":"success"})"},
      {"null keeps the drawing", "/api/app/sandbox/7/update", R"({"sandbox_data":null,"session_timestamp":5})", 200,
       R"({"data":{"session_timestamp":0},"message":"updated user sandbox data for user: 7","status":"success"})"},
      {"a drawing that is not one", "/api/app/sandbox/7/update", R"({"sandbox_data":{"devices":{"300":{}}}})", 400,
       "Json deserialize error: ..."},
      {"a sandbox of no user", "/api/app/sandbox/x/update", R"({"sandbox_data":null})", 500, "..."},
      {"a container to clear", "/api/app/container/create/7", R"({"type":"20 mL beaker"})", 200, "..."},
  };
  for (const auto& st : steps) {
    auto r = post(st.path, st.body);
    EXPECT_EQ(r.status, st.status) << st.what << ": " << r.body;
    EXPECT_TRUE(reply_is(r.body, st.reply)) << st.what;
  }
  const auto drawing = state->session(user7).sandbox_data();
  ASSERT_TRUE(drawing.has_value());
  ASSERT_TRUE(drawing->connections.has_value());
  // The key "1" of the JSON object has become the number 1 in the state. That the entry is still
  // there after the second step shows that a null drawing means "keep" and not "clear".
  EXPECT_EQ(drawing->connections->at(1).port_0_class, "in") << "the first drawing stays";
  EXPECT_FALSE(state->get_session_timestamp(user7)) << "the posted timestamp is not used";
  EXPECT_TRUE(reply_is(get("/api/app/setup/7").body, R"(~"session":{"sandbox_data":{"connections":{"1":)"));

  EXPECT_EQ(post("/api/app/setup/clear/7", "").body, R"({"message":"cleared setup for user: 7","status":"success"})");
  EXPECT_EQ(state->get_container_list(user7).size(), 0u);
  // The user had no stamp until now, as checked above, so this one comes from the clearing.
  EXPECT_TRUE(state->get_session_timestamp(user7)) << "clearing stamps the session";

  // Puts a device with id 1 into the lab. Its absence after a set has been loaded is how the loop
  // below sees that the lab was cleared first.
  ASSERT_EQ(post("/api/app/device/add/L", R"({"type":"peristaltic_pump"})").status, 200u);
  auto bus = state->channels();
  // Sets 0, 4 and 5 exist here and the others are refused. The number is read as a whole: "05" is
  // 5, but "5x", "-1", "256" and "abc" are errors and are not cut down to something valid.
  struct Set {
    const char* what;
    const char* set;
    unsigned status;
    const char* reply;
    // Set 0 is announced from the last device to the first, which is why its "ZABB" names count
    // down from 3 to 1. An empty list goes with the refused sets, for which nothing may appear on
    // the bus.
    std::vector<std::string> names;  // in the order the bus carries them
    common::user::UserId owner;
  } sets[] = {
      {"set 5 with a leading zero", "05", 200, R"({"message":"loaded mock lab devices","status":"success"})", {"TFF"},
       lab},
      {"set 0, last device first", "0", 200, R"({"message":"loaded mock lab devices","status":"success"})",
       {"ZE000001", "ZBCB000001", "ZFGA000001", "ZABB000003", "ZABB000002", "ZABB000001"}, lab},
      {"set 4 is user 1's", "4", 200, R"({"message":"loaded mock lab devices","status":"success"})", {"TFF"},
       common::user::UserId::user(1)},
      {"no set 6", "6", 500, "~bad mock_setup id", {}, lab},
      {"a negative number", "-1", 500, "~bad mock_setup id", {}, lab},
      {"not a number", "abc", 500, "~bad mock_setup id", {}, lab},
      {"beyond a byte", "256", 500, "~bad mock_setup id", {}, lab},
      {"a number and more", "5x", 500, "~bad mock_setup id", {}, lab},
  };
  for (const auto& c : sets) {
    auto r = get(std::string("/api/app/factory/mock/") + c.set);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_TRUE(reply_is(r.body, c.reply)) << c.what;
    // Collects the ids the events carry. Together the two checks after the loop say that the n
    // devices have n different ids of which the largest is n, which would fail for a repeated or a
    // missing id.
    std::set<unsigned> ids;
    for (const auto& name : c.names) {
      auto event = next_event(bus);
      // Null if no event came in time or if it is one of another kind; the assertion after it
      // covers both and keeps the lines below from following a null pointer.
      const auto* add = event ? event->get_if<ev::AddDevice>() : nullptr;
      ASSERT_NE(add, nullptr) << c.what << ": " << name;
      EXPECT_EQ(add->value.name, name) << c.what;
      EXPECT_EQ(add->value.user_id, c.owner) << c.what << ": " << name;
      if (add->value.device_id) ids.insert(*add->value.device_id);
    }
    EXPECT_EQ(ids.size(), c.names.size()) << c.what << ": one id each";
    if (!ids.empty()) {
      EXPECT_EQ(*ids.rbegin(), c.names.size()) << c.what << ": the ids are 1 to n";
    }
    EXPECT_TRUE(bus_is_quiet(bus)) << c.what << ": nothing more";
    if (c.status == 200) {
      EXPECT_FALSE(state->get_device_list(lab).get(1)) << c.what << ": the lab is cleared";
    }
  }

  // This route changes the lab although it is a GET. A check that looked at POSTs alone would let
  // a foreign page load a set with a plain link, so it has to be refused here as well.
  auto foreign = get("/api/app/factory/mock/2", {"Sec-Fetch-Site: cross-site"});
  EXPECT_EQ(foreign.status, 403u) << "a GET that changes the lab is refused cross-site";
  EXPECT_TRUE(bus_is_quiet(bus)) << "and announces nothing";
}

// Off the instrument: the system page; quitting and restarting the application as bus
// events; power, reboot, clock and Wi-Fi answer success without touching the host, and
// the power-off and clock rows are written.
// Everything the routes store, table by table, as text.
std::string stored_rows(const std::string& db_path) {
  auto conn = Connection::open(db_path);
  std::string out;
  // The tables are named one by one, so a new table that routes write to has to be added here
  // before a change in it can be noticed.
  for (const char* table : {"app_settings", "layout", "log_event", "pid", "recipe", "recordable", "setup", "user",
                            "user_permissions", "user_settings"}) {
    // The names are put in double quotes, which SQL reads as identifiers, so a table name can
    // never be taken for a keyword.
    SQLite::Statement s(conn->raw(), std::string("SELECT * FROM \"") + table + "\"");
    while (s.executeStep()) {
      out += table;
      // A row becomes "user|1|admin|..." on a line of its own. NULL is written as "<null>", so
      // that it differs from an empty text.
      for (int i = 0; i < s.getColumnCount(); ++i) out += "|" + (s.getColumn(i).isNull() ? "<null>" : s.getColumn(i).getString());
      out += '\n';
    }
  }
  return out;
}

// Sends one oversized but valid JSON array to every route in the list and expects the same refusal
// from all: 400 with the place where the cap was passed. Comparing the whole database before and
// after shows that none of them had acted on part of the body.
TEST_F(Api, EveryJsonBodyIsReadWithinTheValueCap) {
  ASSERT_NE(port, 0);
  const std::string admin = session_of("admin", kAdminPassword);
  const std::string jo = std::to_string(id_of("jo"));
  // One value past the cap, as small as values come.
  std::string tiny = "[";
  // Writes as many zeros as the cap allows values, and one more follows after the loop. The array
  // itself counts as a value too, so the reading stops at the last zero written here.
  for (std::size_t i = 0; i < kit::kMaxInputValues; ++i) tiny += "0,";
  tiny += "0]";
  // The array is the first value, so the 131,072nd zero (at column 2 x 131,072) is the
  // first past the cap.
  const std::string refused = "Json deserialize error: more than 131072 values at line 1 column 262144";
  const std::string paths[] = {
      "/api/users/" + jo + "/setups/save",  "/api/users/" + jo + "/setups/save/1", "/api/users/" + jo + "/layouts/batch",
      "/api/users/" + jo + "/info",         "/api/users/" + jo + "/settings",      "/api/users/" + jo + "/permissions",
      "/api/system/libraries/delete",       "/api/system/application/settings",   "/api/system/networks/connect",
      "/api/system/datetime/update",        "/api/app/recipe/data/" + jo,         "/api/app/recipe/queue/" + jo,
      "/api/app/recipe/activate",           "/api/app/setup/activate",            "/api/app/device/add/" + jo,
      "/api/app/device/sim/" + jo,          "/api/app/container/create/" + jo,    "/api/app/sandbox/" + jo + "/update",
      "/api/app/params/" + jo,
  };
  // Taken after the logins, which write audit rows of their own. Taken earlier, the comparison at
  // the end would differ for that reason alone.
  const std::string before = stored_rows(db_path);
  for (const auto& path : paths) {
    auto r = post(path, admin, tiny);
    EXPECT_EQ(r.status, 400u) << path << ": " << r.body.substr(0, 200);
    EXPECT_EQ(r.body, refused) << path;
  }
  EXPECT_EQ(stored_rows(db_path), before) << "a refused body changes nothing";
  const auto user = common::user::UserId::user(static_cast<std::uint32_t>(id_of("jo")));
  // The live state is not in the database, so it is checked by itself: the sandbox route must have
  // stored no drawing and the container route must have made no container.
  EXPECT_FALSE(state->session(user).sandbox_data()) << "no drawing";
  EXPECT_EQ(state->get_container_list(user).size(), 0u) << "no container";
}

// The reply to a member of the wrong type names the type found, the type expected, and the line
// and column where reading stopped. The account is then unchanged in every table, so a body is
// read completely before anything is written.
TEST_F(Api, AnAccountChangeOfTheWrongTypeIsAJsonErrorAtItsPlace) {
  ASSERT_NE(port, 0);
  const std::string admin = session_of("admin", kAdminPassword);
  const std::string jo = "/api/users/" + std::to_string(id_of("jo"));
  // The columns count from 1. In the first case the text "yes" fills columns 19 to 23 and the
  // error is placed at its last character. In the settings case the 7 is on a line of its own,
  // which shows that the line is counted and the column starts over.
  struct Case {
    const char* what;
    std::string path;
    const char* body;
    const char* reply;
  } cases[] = {
      {"info: locked as text", jo + "/info", R"({"info":{"locked":"yes"}})",
       R"(Json deserialize error: invalid type: string "yes", expected a boolean at line 1 column 23)"},
      {"info: none", jo + "/info", R"({"nfo":{}})", "Json deserialize error: missing field `info` at line 1 column 10"},
      {"settings: a number", jo + "/settings", R"({"settings":
7})", "Json deserialize error: invalid type: integer `7`, expected struct Settings at line 2 column 1"},
      {"permissions: a list", jo + "/permissions", R"({"permissions":[true]})",
       "Json deserialize error: invalid length 1, expected struct Permissions with 6 elements at line 1 column 21"},
  };
  // Taken after the administrator's login and before the first case, so the refused requests are
  // all that lies between the two snapshots.
  const std::string before = stored_rows(db_path);
  for (const auto& c : cases) {
    auto r = post(c.path, admin, c.body);
    EXPECT_EQ(r.status, 400u) << c.what << ": " << r.body;
    EXPECT_TRUE(reply_is(r.body, c.reply)) << c.what << ": " << r.body;
  }
  EXPECT_EQ(stored_rows(db_path), before) << "nothing changed";
}

// The drawing is kept as its text, and given back as the reply always wrote it: members in
// the order sent (a repeated key's last one, where it came), numbers in their shortest
// form, strings escaped only where JSON must.
TEST_F(Api, ASandboxDrawingIsKeptAsItsTextAndGivenBackAsWritten) {
  ASSERT_NE(port, 0);
  const std::string admin = session_of("admin", kAdminPassword);
  const std::string jo = std::to_string(id_of("jo"));
  // Each member tests one rule of the compact form: "z" comes twice, the numbers are in unusual
  // spellings, the label has an escaped letter, quotation marks and a line feed, and "n" is the
  // largest unsigned 64-bit number, which would lose digits as a floating-point value.
  const std::string display_sent =
      R"({"z":[1],"f":[-2,3.50,1e-7,1E2,-0.0,{"b":null,"a":true}],"label":"P\u00e9 \"1\"\n","z":{"y":[],"x":{}},)"
      R"("n":18446744073709551615})";
  // What has to come of it: the first "z" is gone and the second stands where it was sent, 3.50 is
  // 3.5, 1E2 is 100.0, the escaped letter is written out, while the quotation marks and the line
  // feed keep their escapes, as JSON demands.
  const std::string display_kept =
      R"({"f":[-2,3.5,1e-7,100.0,-0.0,{"b":null,"a":true}],"label":"Pé \"1\"\n","z":{"y":[],"x":{}},)"
      R"("n":18446744073709551615})";
  const std::string node_rest = R"("dragEnabled":false,"rotation":0.5,"selected":false,"x":1.0,"y":2.0})";
  auto r = post("/api/app/sandbox/" + jo + "/update", admin,
                R"({"sandbox_data":{"containers":{"3":{"centroid":{"x":0,"y":0},"display":)" + display_sent + "," +
                    node_rest + "}}}");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto user = common::user::UserId::user(static_cast<std::uint32_t>(id_of("jo")));
  const auto drawing = state->session(user).sandbox_data();
  ASSERT_TRUE(drawing && drawing->containers);
  // Looks into the state itself, where the display is held as text. The check on the reply below
  // could otherwise pass because of a conversion made when writing it.
  EXPECT_EQ(drawing->containers->at(3).display.text(), display_kept) << "held as its compact text";
  auto setup = get("/api/app/setup/" + jo, admin);
  // The fields around the display are typed and are written by their type, so the x and y sent as
  // 0 come back as 0.0 and the missing controlsVisible appears as null. The display between them
  // is given back exactly as it is kept.
  EXPECT_NE(setup.body.find(R"("sandbox_data":{"connections":null,"containers":{"3":{"centroid":{"x":0.0,"y":0.0},)"
                            R"("controlsVisible":null,"display":)" + display_kept + R"(,"dragEnabled":false,)"),
            std::string::npos)
      << setup.body;
}

// With the instrument switch off, the host routes must answer as if they had worked without
// running anything. The test checks the system page for both kinds of user, then each route's
// reply, the event it puts on the bus or the lack of one, and in the end the audit rows.
TEST_F(Api, SystemRoutesOffTheInstrument) {
  ASSERT_NE(port, 0);
  const std::string admin = session_of("admin", kAdminPassword);
  const std::string jo = session_of("jo", "Right-pass1!");
  const auto get = [&](const std::string& who, const std::string& path) { return request(port, "GET", path, {who}); };

  auto page = get(admin, "/api/system");
  EXPECT_EQ(page.status, 200u) << page.body;
  EXPECT_TRUE(reply_is(page.body, R"({"data":{"app_settings":[...)")) << "keys sorted";
  EXPECT_TRUE(reply_is(page.body, R"(~"network_interfaces":{},"status":{"application_update":null,)"));
  EXPECT_TRUE(reply_is(page.body, R"(~"XXXXXXXX")")) << "the cookie secret is masked";
  // Looks for the first 64 bytes of the secret, the part that counts, so a page that showed the
  // secret without its tail would be caught as well.
  EXPECT_EQ(page.body.find(kSecret.substr(0, 64)), std::string::npos);
  EXPECT_TRUE(page.body.ends_with(R"(},"message":"successfully fetched system settings","status":"success"})"));
  exec("UPDATE app_settings SET registration_code = 'code-4711'");
  EXPECT_TRUE(reply_is(get(admin, "/api/system").body, "~code-4711")) << "an administrator sees the access code";
  // An ordinary user may open the page too and gets a 200. It is the access code that has to be
  // missing from it.
  const auto theirs = get(jo, "/api/system");
  EXPECT_EQ(theirs.status, 200u);
  EXPECT_EQ(theirs.body.find("code-4711"), std::string::npos) << "nobody else does";

  // What a route is expected to put on the bus. Quitting and restarting the application are
  // events; the power-off and the reboot concern the host and must leave the bus quiet.
  enum class Event { None, Shutdown, Restart };
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    const char* body;
    unsigned status;
    const char* reply;
    Event event;
  } cases[] = {
      {"quit", "POST", "/api/system/application/quit", "", 200,
       R"({"message":"successfully stopped application","status":"success"})", Event::Shutdown},
      {"restart the application", "POST", "/api/system/application/restart", "", 200,
       R"({"message":"successfully restarted application","status":"success"})", Event::Restart},
      {"power-off", "POST", "/api/system/shutdown", "", 200,
       R"({"message":"successfully shut down system","status":"success"})", Event::None},
      {"reboot", "POST", "/api/system/restart", "", 200, R"({"message":"successfully restarted system","status":"success"})",
       Event::None},
      {"month 13 is not checked here", "POST", "/api/system/datetime/update",
       R"({"year":2026,"month":13,"day":1,"hour":0,"minute":0,"second":0})", 200,
       R"({"message":"successfully updated system date and time","status":"success"})", Event::None},
      {"a time without its seconds", "POST", "/api/system/datetime/update",
       R"({"year":2026,"month":1,"day":1,"hour":0,"minute":0})", 400, "Json deserialize error: ...", Event::None},
      {"the networks in reach", "GET", "/api/system/networks/available", "", 200,
       R"({"data":{"networks":[]},"message":"successfully fetched available wifi networks","status":"success"})",
       Event::None},
      {"connect", "POST", "/api/system/networks/connect", R"({"essid":"Lab net","passkey":"secret-pass"})", 200,
       R"({"message":"successfully connected to Lab net","status":"success"})", Event::None},
      {"connect without a passphrase", "POST", "/api/system/networks/connect", R"({"essid":"Lab net"})", 400,
       "~missing field `passkey`", Event::None},
      {"a passphrase that is no text is not echoed", "POST", "/api/system/networks/connect",
       R"({"essid":"Lab net","passkey":12345678})", 400,
       "Json deserialize error: invalid value for `passkey`, expected a string", Event::None},
      {"a body that is no object", "POST", "/api/system/networks/connect", R"("Lab net")", 400,
       "~struct ConnectToWifiNetworkRequestPayload", Event::None},
  };
  auto bus = state->channels();
  for (const auto& c : cases) {
    auto r = request(port, c.method, c.path, {admin, "Content-Type: application/json"}, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_TRUE(reply_is(r.body, c.reply)) << c.what;
    if (c.event == Event::None) {
      // Nothing is waiting on the bus after this step. As it takes events out, a surprise is
      // reported at the step that caused it and does not turn up at a later one.
      EXPECT_TRUE(bus_is_quiet(bus)) << c.what;
      continue;
    }
    auto event = next_event(bus);
    ASSERT_NE(event, nullptr) << c.what;
    // Both sides of the choice ask the event for one particular kind, so an event of the wrong
    // kind fails here and not just a missing one.
    EXPECT_EQ(c.event == Event::Shutdown ? event->get_if<ev::Shutdown>() != nullptr : event->get_if<ev::Restart>() != nullptr,
              true)
        << c.what;
  }
  EXPECT_EQ(events("shutdown system", id_of("admin")), 1) << "the power-off is recorded";
  // Month 13 was accepted, as the date is not examined off the instrument, and has its row. The
  // body without seconds was refused while it was read and has none.
  EXPECT_EQ(events("changed system datetime", id_of("admin")), 1) << "only the accepted date is recorded";
}

class ApiOnInstrument : public Api {
 protected:
  // Switches the instrument setting on. The fixture then lets its fake command runner answer in
  // place of the host, so the power-off in these tests is recorded and not carried out.
  ApiOnInstrument() : Api(true) {}
};

// On the instrument the host routes run their commands, one argument each, and answer a
// command's refusal as an error. The power-off row is written first and stays; an
// impossible date runs nothing and writes nothing; the Wi-Fi passphrase reaches the
// tool on its standard input only, never a reply or a log line.
TEST_F(ApiOnInstrument, HostRoutesRunTheirCommands) {
  ASSERT_NE(port, 0);
  LogCapture logs;
  const std::string admin = session_of("admin", kAdminPassword);
  // Full of characters that mean something to a shell: a dollar sign, both kinds of quotation mark
  // and a semicolon. If the text ever passed through a shell, what arrives would differ from this.
  const std::string passkey = R"(pa$$ 'word"; rm -rf /)";
  // The same passphrase written as JSON, where the double quotation mark inside it needs a
  // backslash. The network name has a semicolon as well and must arrive as one argument.
  const std::string connect_body = R"({"essid":"Lab's net; reboot","passkey":"pa$$ 'word\"; rm -rf /"})";
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    std::string body;
    // False for an impossible date. The date is then refused before a command is built, so nothing
    // may be added to the runner's list.
    bool runs;  // a command runs, answering with the three below
    std::string out;
    int exit_code;
    std::string err;
    std::vector<std::string> argv;
    std::optional<std::string> stdin_text;
    unsigned status;
    std::string reply;
    // Running totals after the step, not what the step adds. The refused power-off raises the
    // first to 2, because its row is written before the command runs; the refused clock leaves the
    // second at 1.
    std::int64_t shutdown_rows;  // afterwards
    std::int64_t datetime_rows;
  } cases[] = {
      {"power-off", "POST", "/api/system/shutdown", "", true, "", 0, "", {"/usr/bin/sudo", "shutdown", "now"},
       std::nullopt, 200, R"({"message":"successfully shut down system","status":"success"})", 1, 0},
      {"a refused power-off keeps its row", "POST", "/api/system/shutdown", "", true, "", 1,
       "sudo: a password is required\n", {"/usr/bin/sudo", "shutdown", "now"}, std::nullopt, 500,
       "~shutdown failed: sudo: a password is required", 2, 0},
      {"reboot", "POST", "/api/system/restart", "", true, "", 0, "", {"/usr/bin/sudo", "reboot", "now"}, std::nullopt,
       200, R"({"message":"successfully restarted system","status":"success"})", 2, 0},
      {"a reboot that exits 1", "POST", "/api/system/restart", "", true, "", 1, "", {"/usr/bin/sudo", "reboot", "now"},
       std::nullopt, 500, "~reboot failed: exit status 1", 2, 0},
      {"the clock, by the numbers", "POST", "/api/system/datetime/update",
       R"({"year":2026,"month":2,"day":28,"hour":13,"minute":5,"second":9,"datetime":"1999-01-01 00:00:00"})", true, "",
       0, "", {"/usr/bin/sudo", "date", "-s", "2026-02-28 13:05:09Z"}, std::nullopt, 200,
       R"({"message":"successfully updated system date and time","status":"success"})", 2, 1},
      {"February 30th", "POST", "/api/system/datetime/update",
       R"({"year":2026,"month":2,"day":30,"hour":0,"minute":0,"second":0})", false, "", 0, "", {}, std::nullopt, 500,
       "~Invalid datetime.", 2, 1},
      {"hour 24", "POST", "/api/system/datetime/update",
       R"({"year":2026,"month":2,"day":1,"hour":24,"minute":0,"second":0})", false, "", 0, "", {}, std::nullopt, 500,
       "~Invalid datetime.", 2, 1},
      {"a clock that refuses", "POST", "/api/system/datetime/update",
       R"({"year":2026,"month":3,"day":1,"hour":0,"minute":0,"second":0})", true, "", 1,
       "date: cannot set date: Operation not permitted\n", {"/usr/bin/sudo", "date", "-s", "2026-03-01 00:00:00Z"},
       std::nullopt, 500, "~cannot set date", 2, 1},
      {"a scan naming a network twice", "GET", "/api/system/networks/available", "", true,
       "BSS 00:11:22:33:44:55(on wlan1)\n\tSSID: Lab\n\tSSID: Lab\n\tSSID: \n", 0, "",
       {"/usr/bin/sudo", "/sbin/iw", "dev", "wlan1", "scan"}, std::nullopt, 200,
       R"({"data":{"networks":["Lab","Lab"]},"message":"successfully fetched available wifi networks","status":"success"})",
       2, 1},
      {"shell text stays one argument; the failure hides the passphrase", "POST", "/api/system/networks/connect",
       connect_body, true, "Passphrase must be 8..63 characters\n", 1, "",
       {"/usr/bin/sudo", "wpa_passphrase", "Lab's net; reboot"}, passkey + "\n", 500, "~Passphrase must be", 2, 1},
  };
  for (const auto& c : cases) {
    const auto before = commands->call_count();
    // The answer has to be queued before the request that uses it, and only if a command will run.
    // One left unused would be given to the next command and shift all the answers after it.
    if (c.runs) commands->push_output(c.out, c.exit_code, c.err);
    auto r = request(port, c.method, c.path, {admin, "Content-Type: application/json"}, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_TRUE(reply_is(r.body, c.reply)) << c.what;
    // Checked for each reply, although one case alone sends the passphrase. That case fails on
    // purpose, because an error text is where it would most easily be repeated.
    EXPECT_EQ(r.body.find(passkey), std::string::npos) << c.what;
    const auto calls = commands->calls();
    // Exactly one command more, or none. Running a command twice would be as wrong as not running
    // it.
    ASSERT_EQ(calls.size(), before + (c.runs ? 1 : 0)) << c.what;
    if (c.runs) {
      // Compares the argument list element by element. The clock case shows that the numbers
      // decide: they give "2026-02-28 13:05:09Z", padded to two digits, and the "datetime" text
      // sent along with them is ignored.
      EXPECT_EQ(calls.back().argv, c.argv) << c.what;
      // The passphrase must be here, followed by a line end, and not among the arguments, where
      // other users of the machine could read it in the list of processes. The other commands get
      // no input at all.
      EXPECT_EQ(calls.back().stdin_text, c.stdin_text) << c.what;
    }
    EXPECT_EQ(events("shutdown system", id_of("admin")), c.shutdown_rows) << c.what;
    EXPECT_EQ(events("changed system datetime", id_of("admin")), c.datetime_rows) << c.what;
  }
  for (const auto& line : logs.lines())
    EXPECT_EQ(line.message.find("rm -rf"), std::string::npos) << "a log line carries the passphrase: " << line.message;
}

// The list of accounts, for administrators only: paged, by name or role.
TEST_F(Api, TheUserListIsForAdministrators) {
  ASSERT_NE(port, 0);
  const std::string admin = session_of("admin", kAdminPassword);
  const std::string jo = session_of("jo", "Right-pass1!");
  // The names in the order the reply lists them.
  const auto names = [](const HttpReply& r) {
    std::vector<std::string> out;
    auto v = kit::parse_json(r.body);
    if (!v || !v->find("data")) return out;
    for (const auto& u : v->find("data")->find("users")->as_array()) out.push_back(u.find("username")->as_string());
    return out;
  };
  // The second case asks for 5 accounts a page and gets 10, the last asks for 1000 and gets 100,
  // so the size is brought into that range and not refused. A page past the end is an empty list.
  // The sort key is matched with its case: "Role" is repeated in the reply but does not sort by
  // role.
  struct Case {
    const char* query;
    std::vector<std::string> names;
    const char* block;  // the end of the data object
  } cases[] = {
      {"", {"kim", "jo", "guest", "admin"},
       R"("next_url":null,"prev_url":null,"next_page":2,"prev_page":0,"page":1,"per_page":20,"sort_key":null,"sort_order":1,"total_records":4,"total_pages":4})"},
      {"?sort_key=role&sort_order=0&per_page=5", {"guest", "jo", "kim", "admin"},
       R"("page":1,"per_page":10,"sort_key":"role","sort_order":0,"total_records":4,"total_pages":4})"},
      {"?sort_key=Role&sort_order=0", {"admin", "guest", "jo", "kim"}, R"("sort_key":"Role","sort_order":0,"total_records":4,"total_pages":4})"},
      {"?page=2&per_page=1000", {}, R"("next_page":3,"prev_page":1,"page":2,"per_page":100,"sort_key":null,"sort_order":1,"total_records":4,"total_pages":4})"},
  };
  for (const auto& c : cases) {
    auto r = request(port, "GET", std::string("/api/users") + c.query, {admin});
    EXPECT_EQ(r.status, 200u) << c.query;
    EXPECT_TRUE(r.body.starts_with(R"({"data":{"users":[)")) << c.query << ": " << r.body;
    // The block must be followed directly by the end of the reply, so nothing can stand unnoticed
    // between the paging data and the message.
    EXPECT_NE(r.body.find(std::string(c.block) + R"(,"message":"successfully fetched users","status":"success"})"),
              std::string::npos)
        << c.query << ": " << r.body;
    EXPECT_EQ(names(r), c.names) << c.query;
  }
  auto one = request(port, "GET", "/api/users", {admin});
  EXPECT_NE(one.body.find(R"({"id":)"), std::string::npos);
  EXPECT_EQ(one.body.find("password_hash"), std::string::npos) << "no hash is listed";
  EXPECT_EQ(request(port, "GET", "/api/users", {jo}).body, kUnauthorized);
  EXPECT_EQ(request(port, "GET", "/api/users?page=x", {admin}).status, 400u);
  // There is no route for reading a single account, so the administrator gets 404 here and not an
  // empty account.
  EXPECT_EQ(request(port, "GET", "/api/users/5", {admin}).status, 404u);
}

// Works without the fixture, because that one configures a secret key and this test is about
// having none. It starts the server three times over the same root: the first start makes a key
// and keeps it, the second reads it back, and the third is given a configured key that takes
// precedence. Whether the first start's cookie still opens shows which key was used.
TEST(SessionKey, MadeOnceIntoAPrivateFileAndReadAtTheNextStart) {
  const auto root = temp_root("session_key");
  auto settings = common::system::SystemSettings::defaults();
  settings.root = root.string();
  settings.servers.http = {"127.0.0.1", 0};
  ASSERT_TRUE(kt_db::maybe_create_database(settings.database_path()));
  ::setenv("KT_ADMIN_PASSWORD", kAdminPassword, 1);
  {
    auto conn = Connection::open(settings.database_path());
    // Makes the administrator's account in the fresh database, as the first start below logs in
    // with it.
    ASSERT_TRUE(kt_app_lib::db::user::maybe_create_reserved_users(*conn, kt_app_lib::db::Secrets(root / "local")));
  }
  const auto key_file = root / "local" / "session_key";
  LogCapture logs;

  // One start of the process: a state of its own and the HTTP server over it. Returns
  // the session cookie of a login when `session` is empty, else whether `session` is
  // still logged in.
  auto start = [&](const std::string& session) {
    // `settings` is captured by reference, so the key configured further down applies to the start
    // after it. The state is made anew in each call, which forces the key to be read again instead
    // of being carried over in memory.
    TestServer server(kt_app_lib::new_app_state(settings, 64), {test_routes, app::api::configure});
    const auto port = server.port();
    std::string out;
    if (port != 0 && session.empty()) {
      out = cookie_of(request(port, "POST", "/api/auth/login", {"Content-Type: application/json"},
                              std::string(R"({"username":"admin","password":")") + kAdminPassword + "\"}"));
    } else if (port != 0) {
      // "in" or "out" tells whether the cookie of an earlier start still opens. If the server did
      // not listen, the result stays empty and matches neither.
      out = request(port, "GET", "/api/test/me", {"Cookie: " + session}).body != kUnauthorized ? "in" : "out";
    }
    return out;
  };

  const std::string session = start("");
  ASSERT_TRUE(session.starts_with("sessionid=")) << session;
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0) << "the key is kept";
  // The mask leaves the permission bits and drops the file type, which st_mode holds as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "readable by the program's account only";
  const std::string kept = read_file(key_file);
  EXPECT_EQ(kept.size(), 129u) << "128 hexadecimal digits and a line end";

  // The first text is logged when a key has to be made and the second when the kept one is read.
  // Counting both after each start shows which way it went, even where the replies look the same.
  constexpr const char* kWarning = "Invalid SECRET_KEY...generating a temporary key.";
  constexpr const char* kUsed = "Using the session key kept in ";
  EXPECT_EQ(logs.count(kit::log::Level::Warn, kWarning), 1u) << "the first start makes a key";
  EXPECT_EQ(logs.count(kit::log::Level::Info, kUsed), 0u);

  EXPECT_EQ(start(session), "in") << "the second start reads the same key";
  // A second start that wrote a new key would end all sessions; one that wrote the same key again
  // would at least risk the file. So its content is compared in full.
  EXPECT_EQ(read_file(key_file), kept) << "and leaves the file alone";
  EXPECT_EQ(logs.count(kit::log::Level::Warn, kWarning), 1u) << "a key read back is not a temporary one";
  EXPECT_EQ(logs.count(kit::log::Level::Info, kUsed), 1u) << "the second start says which key it uses";

  settings.deployment.secret_key.value = kSecret;
  // The cookie was sealed with the key from the file, and the server now uses one made from the
  // configured secret, so the cookie no longer opens and its user has to log in again.
  EXPECT_EQ(start(session), "out") << "a configured key wins over the file";
  EXPECT_EQ(read_file(key_file), kept);
  EXPECT_EQ(logs.count(kit::log::Level::Warn, kWarning), 1u) << "a configured key";
  // Without the fixture there is no destructor to do this. Each start has stopped its server
  // before it returned, so nothing is using the directory any more.
  stdfs::remove_all(root);
}

}  // namespace
}  // namespace app::test
