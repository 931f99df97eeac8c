// The WebSocket server over real sockets on 127.0.0.1: admission of the upgrade (Host,
// origin, login), the joined reply, joining the lab, the live state at its rate, the
// recordable batches, request dispatch and the error frame, room listing, control frames
// and the frame size limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/system/settings.hpp"
#include "kit/time.hpp"
#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/db/user.hpp"
#include "kt_app_lib/server/cookie_session.hpp"
#include "kt_app_lib/web/auth.hpp"
#include "kt_db/bootstrap.hpp"
#include "frames.hpp"
#include "ws_client.hpp"
#include "kit/log.hpp"
#include "kt_app_lib/handlers/message.hpp"
#include "kt_app_lib/handlers/table.hpp"
#include "kt_events/testing/io_threads.hpp"
#include "listener.hpp"

namespace kt_ws {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using common::user::UserId;
using kt_app_lib::handlers::HandlerMessage;
using kt_app_lib::handlers::HandlerResponse;

using test::Client;
using test::kDeadline;
using test::served;
constexpr auto kLive = 20ms;
// The HTTP server whose pages may open sockets.
constexpr std::uint16_t kHttpPort = 5000;

class WsServerTest : public ::testing::Test {
 protected:
  WsServerTest() {
    state->create_user_state(UserId::lab());
    sessions->add("tok7", {7, false});
    sessions->add("tok8", {8, false});
    sessions->add("tokadmin", {1, true});
  }
  ~WsServerTest() override {
    if (listener) listener->stop();
    for (auto& t : threads) t.join();
  }

  void start(dispatch::HandlerTable handlers = {}, server::RoomPeriods periods = {kLive, kLive},
             server::Limits limits = {}) {
    ctx = std::make_shared<session::ServerContext>(session::ServerContext{
        .rooms = std::make_shared<server::WsServer>(io.get_executor(), periods),
        .state = state,
        .queue = std::nullopt,
        .handlers = std::move(handlers),
        .sessions = resolver ? resolver : sessions,
        .origin_allowed = access::HttpPages("127.0.0.1", kHttpPort),
        .hosts = kt_app_lib::server::framing::HostRule("127.0.0.1"),
    });
    listener = std::make_shared<server::WsListener>(io, ctx, limits);
    ASSERT_TRUE(listener->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    port = listener->local_endpoint().port();
    listener->start();
    for (unsigned i = 0; i < kt_events::testing::kThreads; ++i) threads.emplace_back([this] { io.run(); });
  }

  // A client that is logged in as `token`, has read its first "joined" and, with
  // `room`, has joined it.
  std::unique_ptr<Client> logged_in(std::string token, std::optional<std::string> room = std::nullopt,
                                    std::string account = "7") {
    auto c = std::make_unique<Client>();
    EXPECT_FALSE(c->connect(port, {.cookie = "sessionid=" + token}));
    auto joined = c->read_frame("joined");
    EXPECT_TRUE(joined);
    if (joined) {
      EXPECT_EQ(joined->payload, R"({"user_id":"0"})");
    }
    if (room) {
      EXPECT_FALSE(c->send(R"({"request":"join","payload":{"user_id":")" + *room + R"(","app_user_id":")" +
                           account + R"("}})"));
      auto again = c->read_frame("joined");
      EXPECT_TRUE(again) << "joined " << *room;
      if (again) {
        EXPECT_EQ(again->payload, R"({"user_id":")" + *room + R"("})");
      }
    }
    return c;
  }

  // Texts the bus holds for a reader behind.
  static constexpr std::size_t kBusTexts = 1024;
  asio::io_context io;
  kt_app_lib::AppState state = kt_app_lib::new_app_state(common::system::SystemSettings::defaults(), kBusTexts);
  std::shared_ptr<access::FakeSessionResolver> sessions = std::make_shared<access::FakeSessionResolver>();
  std::shared_ptr<const access::SessionResolver> resolver;  // in place of `sessions` when set
  std::shared_ptr<const session::ServerContext> ctx;  // also held by the listener and each session
  std::shared_ptr<server::WsListener> listener;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
};

TEST_F(WsServerTest, TheUpgradeNeedsALoginAndTheServersOwnOrigin) {
  start();
  struct Case {
    const char* what;
    Client::Options options;
    unsigned status;  // 101: upgraded
  };
  const Case cases[] = {
      {"logged in", {.cookie = "sessionid=tok7"}, 101},
      {"a page of the HTTP server", {.cookie = "sessionid=tok7", .origin = "http://127.0.0.1:5000"}, 101},
      {"a page of the HTTP server by name", {.cookie = "sessionid=tok7", .origin = "http://localhost:5000"}, 101},
      {"another port of the same host", {.cookie = "sessionid=tok7", .origin = "http://127.0.0.1:1"}, 403},
      {"the WebSocket's own port", {.cookie = "sessionid=tok7", .origin = "http://127.0.0.1:8080"}, 403},
      {"the HTTP port under https", {.cookie = "sessionid=tok7", .origin = "https://127.0.0.1:5000"}, 403},
      {"no port: 80", {.cookie = "sessionid=tok7", .origin = "http://127.0.0.1"}, 403},
      {"no cookie", {}, 200},
      {"unknown session", {.cookie = "sessionid=nope"}, 200},
      {"foreign origin", {.cookie = "sessionid=tok7", .origin = "http://evil.example"}, 403},
      {"null origin", {.cookie = "sessionid=tok7", .origin = "null"}, 403},
      {"path without the slash", {.target = "/ws", .cookie = "sessionid=tok7"}, 404},
      {"other path", {.target = "/api/ws/", .cookie = "sessionid=tok7"}, 404},
      {"localhost", {.cookie = "sessionid=tok7", .host = "localhost:8080"}, 101},
      {"a rebound foreign name", {.cookie = "sessionid=tok7", .host = "evil.example:8080"}, 400},
      {"a rebound name and its own origin",
       {.cookie = "sessionid=tok7", .origin = "http://evil.example:8080", .host = "evil.example:8080"}, 400},
  };
  for (const auto& c : cases) {
    Client client;
    const auto ec = client.connect(port, c.options);
    EXPECT_EQ(!ec, c.status == 101) << c.what << ": " << ec.message();
    EXPECT_EQ(client.response.result_int(), c.status) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(client.response.body(), R"({"error":{"code":1,"message":"unauthorized"},"status":"error"})") << c.what;
    }
  }
}

// Reads until the connection ends (or the deadline passes); the close code the server sent.
websocket::close_code read_to_close(Client& c) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until && c.read()) {
  }
  return static_cast<websocket::close_code>(c.ws().reason().code);
}

// A session that ends closes its sockets with 1008 within a live period or so, though
// their clients send nothing; the sockets of other sessions stay.
TEST_F(WsServerTest, TheSocketsOfAnEndedSessionCloseThoughTheyAreSilent) {
  start();
  auto lab = logged_in("tok7", "L");
  auto placeholder = logged_in("tok7");
  auto other = logged_in("tok8", "L", "8");
  sessions->end("tok7");
  for (auto* c : {lab.get(), placeholder.get()}) EXPECT_EQ(read_to_close(*c), websocket::close_code::policy_error);
  EXPECT_TRUE(served(*other)) << "another session's socket stays open";
  Client again;
  EXPECT_TRUE(again.connect(port, {.cookie = "sessionid=tok7"})) << "nor can it open a new one";
}

// Each request is checked before it is served: with a live period too long for the
// watch to run, the request sent after the end is not served and ends the socket.
TEST_F(WsServerTest, ARequestOfAnEndedSessionIsNotServed) {
  std::atomic<int> cleared{0};
  dispatch::HandlerTable handlers;
  handlers["clear_setup"] = [&](HandlerMessage) -> dispatch::HandlerResult {
    ++cleared;
    return HandlerResponse{};
  };
  start(std::move(handlers), {std::chrono::hours(1), kLive});
  auto c = logged_in("tok7", "L");
  const std::string clear = R"({"request":"clear_setup","payload":null})";
  ASSERT_FALSE(c->send(clear));
  ASSERT_TRUE(served(*c));
  ASSERT_EQ(cleared, 1) << "served while the session stands";
  sessions->end("tok7");
  ASSERT_FALSE(c->send(clear));
  (void)c->send(clear);  // may meet the close already
  EXPECT_EQ(read_to_close(*c), websocket::close_code::policy_error);
  EXPECT_EQ(cleared, 1) << "nothing served after the end";
}

// The cookie's age ends a socket's session like any other end, though nothing is written
// for it and the client is silent: a real cookie a second and a half from its week's end.
TEST_F(WsServerTest, ASocketClosesWhenItsSessionsAgeRunsOutThoughItIsSilent) {
  namespace cookie = kt_app_lib::server::cookie;
  const auto dir = std::filesystem::temp_directory_path() / ("kt_ws_age_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto db_path = dir / "local" / "app.db";
  ASSERT_TRUE(kt_db::maybe_create_database(db_path));
  auto conn = kt_app_lib::db::Connection::open(db_path);
  ASSERT_TRUE(conn);
  auto row = kt_app_lib::db::user::create_new_user(*conn, "ann", "Right-pass1!");
  ASSERT_TRUE(row);
  const auto ann = kt_app_lib::web::auth::User::from(*row);
  cookie::CookieKey key{};
  key.fill(3);
  resolver = std::make_shared<access::CookieSessions>(key, db_path);
  // The live period is too long for the watch of session-ending writes to matter.
  start({}, {std::chrono::hours(1), kLive});

  // Taken before the old cookie is sealed: its session ends a lifetime after this at the
  // earliest.
  const auto sealed_from = kit::time::now_ms();
  const auto old_cookie = "sessionid=" + cookie::seal(cookie::fresh({{std::string(cookie::kUserKey), ann.to_json()}}), key);
  // The process clock runs a week less a second and a half ahead: the old cookie has that
  // long left; a cookie sealed then is young.
  struct Ahead final : kit::time::Clock {
    kit::time::Millis now_ms() const override {
      return kit::time::SystemClock().now_ms() + cookie::kSessionLifetimeMs - 1500;
    }
  };
  static const Ahead ahead;  // outlives every reader of the process clock
  kit::time::set_clock(&ahead);
  const auto expires_at = sealed_from + cookie::kSessionLifetimeMs;
  const auto young_cookie =
      "sessionid=" + cookie::seal(cookie::fresh({{std::string(cookie::kUserKey), ann.to_json()}}), key);
  Client old, young;
  ASSERT_FALSE(old.connect(port, {.cookie = old_cookie}));
  ASSERT_FALSE(young.connect(port, {.cookie = young_cookie}));
  EXPECT_EQ(read_to_close(old), websocket::close_code::policy_error) << "closed when its age ran out";
  EXPECT_GE(kit::time::now_ms(), expires_at) << "not before";
  EXPECT_TRUE(served(young)) << "a younger session's socket stays";
  kit::time::set_clock(nullptr);
  listener->stop();
  std::filesystem::remove_all(dir);
}

// A session that has closed lets go of all it holds (its socket, its share of the server),
// though its age watch was due just as it closed: the wall clock stands a millisecond
// before the session's end, so the watch looks again every millisecond.
TEST_F(WsServerTest, AClosedSessionIsFreedThoughItsAgeWatchWasDue) {
  static const kit::time::ManualClock frozen(kit::time::SystemClock().now_ms());
  kit::time::set_clock(&frozen);
  sessions->add("tokdue", {9, false}, frozen.now_ms() + 1);
  start({}, {std::chrono::hours(1), kLive});
  const long held_by_server = ctx.use_count();
  constexpr int kRounds = 10, kSockets = 20;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Client>> open;
    for (int i = 0; i < kSockets; ++i) open.push_back(logged_in("tokdue"));
    for (auto& c : open) {
      EXPECT_FALSE(c->run([&](auto done) { c->ws().async_close(websocket::close_code::normal, done); }))
          << "round " << round;
    }
  }
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (ctx.use_count() > held_by_server && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(ctx.use_count(), held_by_server) << "every closed session is gone";
  listener->stop();
  kit::time::set_clock(nullptr);
}

// A browser that reads promptly gets every text of a burst, in order, and stays in its
// room: the session takes texts out of its inbox as they come, whatever its socket's pace.
TEST_F(WsServerTest, AWatcherGetsEveryTextOfABurstAndStaysInTheRoom) {
  dispatch::HandlerTable handlers;
  // Each request sends the room a text of 6 KiB, so that a burst outgrows the socket
  // buffers; the burst fits the bus, so only the room could lose a text.
  handlers["create_connections"] = [](HandlerMessage m) -> dispatch::HandlerResult {
    const std::string n = kit::to_json(m.request.payload);
    auto sent = kt_app_lib::handlers::send_websocket_tx_message(
        m.user_id, "created_connections", R"({"n":)" + n + R"(,"pad":")" + std::string(6144, 'x') + R"("})",
        m.state->channels().tx);
    if (!sent) return std::unexpected(sent.error());
    return HandlerResponse{};
  };
  start(std::move(handlers), {std::chrono::hours(1), kLive});
  auto watcher = logged_in("tok8", "L", "8");
  auto sender = logged_in("tok7", "L");
  constexpr int kBurst = 1000;
  static_assert(kBurst < kBusTexts);
  for (int i = 0; i < kBurst; ++i)
    ASSERT_FALSE(sender->send(R"({"request":"create_connections","payload":)" + std::to_string(i) + "}")) << i;
  for (int i = 0; i < kBurst; ++i) {
    auto text = watcher->read_frame("created_connections");
    ASSERT_TRUE(text) << "text " << i << " of " << kBurst;
    ASSERT_TRUE(text->payload.starts_with(R"({"n":)" + std::to_string(i) + ",")) << "in order: " << i;
  }
  ASSERT_FALSE(sender->send(R"({"request":"create_connections","payload":-7})"));
  std::optional<test::Frame> after;
  while ((after = watcher->read_frame("created_connections")) && !after->payload.starts_with(R"({"n":-7,)")) {
  }
  EXPECT_TRUE(after) << "still in the room after the burst";
}

// A session whose strand stalls while its room sends overflows its inbox and is dropped
// from the room: its socket is closed with 1013, never left open and silent.
TEST_F(WsServerTest, AClientDroppedFromItsRoomIsClosedWithTryAgainLater) {
  std::atomic<bool> entered{false}, release{false};
  dispatch::HandlerTable handlers;
  handlers["kill_recipe"] = [&](HandlerMessage) -> dispatch::HandlerResult {
    entered = true;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!release && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return HandlerResponse{};
  };
  start(std::move(handlers), {std::chrono::hours(1), kLive});
  auto stalled = logged_in("tok7", "L");
  auto other = logged_in("tok8", "L", "8");
  ASSERT_FALSE(stalled->send(R"({"request":"kill_recipe","payload":null})"));
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!entered && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(entered);
  auto bus = state->channels();
  constexpr int kTexts = 2 * static_cast<int>(server::kInboxCapacity);
  for (int i = 0; i < kTexts; ++i)
    ASSERT_TRUE(bus.send(kt_events::events::TxWebSocket{{UserId::lab(), R"(["note","{\"n\":)" + std::to_string(i) + R"(}"])"}}));
  // The room has offered every text once the other member has the last.
  std::optional<std::string> last;
  while ((last = other->read()) && *last != R"(["note","{\"n\":)" + std::to_string(kTexts - 1) + R"(}"])") {
  }
  release = true;
  ASSERT_TRUE(last);
  EXPECT_EQ(read_to_close(*stalled), websocket::close_code::try_again_later);
  EXPECT_TRUE(served(*other)) << "the other member stays";
}

// Reads what comes, answering nothing (not even a ping), until the connection ends or
// the deadline passes: the error that ended it.
boost::system::error_code read_unanswered(Client& c) {
  struct Reader {
    tcp::socket& socket;
    std::array<char, 4096>& buffer;
    std::function<void(boost::system::error_code)> done;
    void operator()(boost::system::error_code ec, std::size_t) {
      if (ec) return done(ec);
      auto& s = socket;
      auto b = asio::buffer(buffer);
      s.async_read_some(b, std::move(*this));
    }
  };
  std::array<char, 4096> buffer{};
  auto& socket = beast::get_lowest_layer(c.ws()).socket();
  return c.run([&](auto done) {
    socket.async_read_some(asio::buffer(buffer), Reader{socket, buffer, [done](boost::system::error_code ec) mutable { done(ec); }});
  });
}

// Sends texts of 64 KiB to the lab's room until a session is closed for reading too
// slowly (seen in the log), at most `limit` of them; each goes to `reader` too, which reads
// it before the next is sent. The texts sent.
int flood_lab(kt_app_lib::AppState& state, std::atomic<int>& closed, int limit, Client* reader = nullptr) {
  auto bus = state->channels();
  const std::string pad(64 * 1024, 'x');
  int sent = 0;
  while (closed == 0 && sent < limit) {
    const std::string text = R"(["note","{\"n\":)" + std::to_string(sent) + R"(,\"pad\":\")" + pad + R"(\"}"])";
    if (!bus.send(kt_events::events::TxWebSocket{{UserId::lab(), text}})) break;
    ++sent;
    if (reader && reader->read() != text) break;
  }
  return sent;
}

// Counts the sessions closed for reading too slowly, while it lives.
struct SlowReaders {
  SlowReaders() {
    kit::log::set_capture([this](const kit::log::Record& r) {
      if (r.target == "kt_ws::session" && r.message.find("reads too slowly") != std::string::npos) ++closed;
    });
  }
  ~SlowReaders() { kit::log::set_capture({}); }
  std::atomic<int> closed{0};
};

// A client that reads nothing while its room sends more than its send queue holds is
// closed with 1013; once it reads, it gets what was queued and then the close frame.
TEST_F(WsServerTest, AClientThatDoesNotReadIsClosedWithTryAgainLaterWhenItsQueueIsFull) {
  start({}, {std::chrono::hours(1), kLive});
  SlowReaders slow;
  auto idle = logged_in("tok7", "L");
  const int sent = flood_lab(state, slow.closed, 1024);
  ASSERT_EQ(slow.closed, 1) << "after " << sent << " texts";
  EXPECT_GT(static_cast<std::size_t>(sent) * 64 * 1024, session::kMaxQueuedBytes) << "not before the queue was full";
  EXPECT_EQ(read_to_close(*idle), websocket::close_code::try_again_later);
}

// The closing of a client that never reads (its close frame waits behind a frame its
// client does not take) has a deadline: then the connection is dropped, and the session
// is gone.
TEST_F(WsServerTest, AClientThatNeverReadsIsDroppedWhenItsClosingTakesTooLong) {
  server::Limits limits;
  limits.closing = 300ms;
  start({}, {std::chrono::hours(1), kLive}, limits);
  const long held_by_server = ctx.use_count();
  SlowReaders slow;
  auto idle = logged_in("tok7", "L");
  ASSERT_FALSE(idle->send(R"({"request":"list_rooms","payload":null})")) << "it sends, but reads no more";
  flood_lab(state, slow.closed, 1024);
  ASSERT_EQ(slow.closed, 1);
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (ctx.use_count() > held_by_server && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(ctx.use_count(), held_by_server) << "the session is gone though its client never read";
  const auto ended = read_unanswered(*idle);
  EXPECT_TRUE(ended == asio::error::eof || ended == asio::error::connection_reset) << ended.message();
}

// The sockets of one account share its part of the send budget: four that read nothing
// hold less together than one may alone, so one of them is closed with 1013 though none
// holds a full queue; the other account's reader gets every text and stays.
TEST_F(WsServerTest, TheSendQueuesOfOneAccountShareItsPartOfTheBudget) {
  start({}, {std::chrono::hours(1), kLive});
  SlowReaders slow;
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(logged_in("tok7", "L"));
  auto reader = logged_in("tok8", "L", "8");
  constexpr int kTexts = 128;  // 8 MiB: half of what one socket's queue holds
  const int sent = flood_lab(state, slow.closed, kTexts, reader.get());
  EXPECT_GE(slow.closed, 1) << "after " << sent << " texts";
  EXPECT_LE(static_cast<std::size_t>(sent) * 64 * 1024, session::kMaxQueuedBytes / 2 + 64 * 1024)
      << "no single queue was full";
  int closed = 0;
  for (auto& c : idle) {
    std::optional<std::string> text;
    while ((text = c->read()) && text->find(R"({\"n\":)" + std::to_string(sent - 1) + ",") == std::string::npos) {
    }
    if (!text) {
      EXPECT_EQ(c->ws().reason().code, websocket::close_code::try_again_later);
      ++closed;
    }
  }
  EXPECT_GE(closed, 1);
  EXPECT_TRUE(served(*reader)) << "the other account's reader stays";
}

// One account holds at most 32 sockets: each further one closes its oldest with 1008,
// and another account still gets in.
TEST_F(WsServerTest, OneAccountHoldsAtMost32Sockets) {
  start({}, {std::chrono::hours(1), kLive});
  constexpr std::size_t kOpened = 36, kCap = 32;
  std::vector<std::unique_ptr<Client>> guest;
  for (std::size_t i = 0; i < kOpened; ++i) guest.push_back(logged_in("tok7"));
  for (std::size_t i = 0; i < kOpened - kCap; ++i)
    EXPECT_EQ(read_to_close(*guest[i]), websocket::close_code::policy_error) << "socket " << i << ", among the oldest";
  EXPECT_TRUE(served(*guest[kOpened - kCap])) << "the oldest of those kept is open";
  EXPECT_TRUE(served(*guest.back())) << "the newest is open";
  auto admin = logged_in("tokadmin");
  EXPECT_TRUE(served(*admin)) << "another account gets in";
}

// When the sockets fill the server, a newcomer of another account gets in: the account
// that holds the most loses its socket silent the longest, with 1013. The smaller
// account's sockets are older and idler still, and the guest's oldest has spoken since.
TEST_F(WsServerTest, AFullServerLetsAnotherAccountInByClosingAnIdleSocketOfTheBiggest) {
  server::Limits limits;
  limits.connections = 8;
  start({}, {std::chrono::hours(1), kLive}, limits);
  const std::size_t places = limits.connections - 1;  // a place stays for upgrades
  std::vector<std::unique_ptr<Client>> small, guest;
  for (int i = 0; i < 2; ++i) small.push_back(logged_in("tok8"));
  while (small.size() + guest.size() < places) guest.push_back(logged_in("tok7"));
  ASSERT_TRUE(served(*guest.front())) << "the guest's oldest speaks: its second is now its idlest";
  for (auto* c : {small[0].get(), small[1].get(), guest[1].get(), guest.back().get()})
    ASSERT_TRUE(c->ws().is_open()) << "the sockets fill the places, and all are open";
  auto admin = std::make_unique<Client>();
  ASSERT_FALSE(admin->connect(port, {.cookie = "sessionid=tokadmin"})) << "the administrator gets in";
  EXPECT_TRUE(served(*admin));
  EXPECT_EQ(read_to_close(*guest[1]), websocket::close_code::try_again_later) << "the guest's idlest socket";
  for (auto* c : {small[0].get(), small[1].get(), guest[0].get(), guest.back().get()})
    EXPECT_TRUE(served(*c)) << "the other sockets stay";
}

// A socket let go for a newcomer stays the server's while it closes: a stop ends it at
// once, though its client never answers the close frame.
TEST_F(WsServerTest, ASocketLetGoForANewcomerIsStillEndedByAStop) {
  server::Limits limits;
  limits.connections = 8;
  start({}, {std::chrono::hours(1), kLive}, limits);
  std::vector<std::unique_ptr<Client>> guest;
  for (std::size_t i = 0; i + 1 < limits.connections; ++i) guest.push_back(logged_in("tok7"));
  auto admin = logged_in("tokadmin");
  ASSERT_TRUE(served(*admin)) << "the guest's idlest socket is closing now";
  listener->stop();
  const auto ended = read_unanswered(*guest.front());
  EXPECT_TRUE(ended == asio::error::eof || ended == asio::error::connection_reset)
      << "dropped by the stop, not at the end of its closing handshake: " << ended.message();
}

// A stop ends every session for its own reason: none of them takes it for a drop by its
// room (which would try a close frame 1013 on a socket being closed).
TEST_F(WsServerTest, AStopIsNoDropFromTheRoom) {
  std::atomic<int> dropped{0};
  kit::log::set_capture([&](const kit::log::Record& r) {
    if (r.message.find("dropped from room") != std::string::npos) ++dropped;
  });
  start({}, {std::chrono::hours(1), kLive});
  const long held_by_server = ctx.use_count();
  std::vector<std::unique_ptr<Client>> lab;
  for (int i = 0; i < 8; ++i) lab.push_back(logged_in(i % 2 ? "tok7" : "tok8", "L", i % 2 ? "7" : "8"));
  listener->stop();
  for (auto& c : lab) {
    while (c->read()) {
    }
  }
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (ctx.use_count() > held_by_server && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  kit::log::set_capture({});
  EXPECT_EQ(ctx.use_count(), held_by_server) << "every session has ended";
  EXPECT_EQ(dropped, 0);
}

// A socket that answers no ping is let go; a browser, which answers, stays however long
// it sends nothing itself.
TEST_F(WsServerTest, ASocketThatAnswersNoPingIsClosed) {
  server::Limits limits;
  limits.ping_answer = 200ms;
  start({}, {kLive, kLive}, limits);
  auto silent = logged_in("tok7");
  auto browser = logged_in("tok8", "L", "8");
  // The browser reads (and so answers pings) well past the time the silent one has.
  const auto until = std::chrono::steady_clock::now() + 8 * limits.ping_answer;
  while (std::chrono::steady_clock::now() < until) ASSERT_TRUE(browser->read()) << "the browser stays connected";
  const auto ended = read_unanswered(*silent);
  EXPECT_TRUE(ended == asio::error::eof || ended == asio::error::connection_reset)
      << "the silent socket was closed: " << ended.message();
}

// Guest sockets that send joins in bursts as fast as the server takes them (each burst
// cycling through `rooms`) and read whatever comes, from a thread of their own, until
// the flood is destroyed.
class JoinFlood {
 public:
  JoinFlood(std::uint16_t port, std::string token, std::string account, int sockets, std::vector<std::string> rooms,
            int burst)
      : token_(std::move(token)), account_(std::move(account)), rooms_(std::move(rooms)), burst_(burst) {
    for (int i = 0; i < sockets; ++i) {
      auto& ws = sockets_.emplace_back(std::make_unique<websocket::stream<beast::tcp_stream>>(io_));
      asio::co_spawn(io_, guest(*ws, port), [this](std::exception_ptr) { ++ended_; });
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~JoinFlood() {
    stop_ = true;
    asio::post(io_, [this] {
      for (auto& ws : sockets_) beast::get_lowest_layer(*ws).socket().close();
    });
    thread_.join();
  }
  // Sockets that have joined at least once and sent a burst.
  int flooding() const { return flooding_; }
  int ended() const { return ended_; }

 private:
  asio::awaitable<void> guest(websocket::stream<beast::tcp_stream>& ws, std::uint16_t port) {
    co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                        asio::use_awaitable);
    ws.set_option(websocket::stream_base::decorator(
        [cookie = "sessionid=" + token_](websocket::request_type& req) { req.set(http::field::cookie, cookie); }));
    co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/ws/", asio::use_awaitable);
    asio::co_spawn(io_, drop_all(ws), asio::detached);
    std::size_t next = 0;
    bool counted = false;
    while (!stop_) {
      for (int i = 0; i < burst_ && !stop_; ++i) {
        const std::string join = R"({"request":"join","payload":{"user_id":")" + rooms_[next++ % rooms_.size()] +
                                 R"(","app_user_id":")" + account_ + R"("}})";
        ws.text(true);
        co_await ws.async_write(asio::buffer(join), asio::use_awaitable);
      }
      if (!std::exchange(counted, true)) ++flooding_;
    }
  }
  static asio::awaitable<void> drop_all(websocket::stream<beast::tcp_stream>& ws) {
    beast::flat_buffer buffer;
    for (;;) {
      co_await ws.async_read(buffer, asio::use_awaitable);
      buffer.consume(buffer.size());
    }
  }

  const std::string token_, account_;
  const std::vector<std::string> rooms_;
  const int burst_;
  asio::io_context io_;
  std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> sockets_;
  std::atomic<bool> stop_{false};
  std::atomic<int> flooding_{0}, ended_{0};
  std::thread thread_;
};

// Guests that flood the lab's room with joins, of the room they are in or between it and
// their own, cost a reading member nothing: it is never closed and gets its live ticks.
TEST_F(WsServerTest, JoinFloodsOfOtherMembersNeitherCloseNorStarveAReader) {
  start();
  struct Case {
    const char* what;
    std::vector<std::string> rooms;
  };
  const Case cases[] = {
      {"the room they are in, again and again", {"L"}},
      {"the lab and their own room by turns", {"L", "7"}},
  };
  constexpr int kGuests = 24, kBurst = 50;
  constexpr auto kFlood = 1500ms;
  for (const auto& c : cases) {
    auto watcher = logged_in("tokadmin", "L", "1");
    JoinFlood flood(port, "tok7", "7", kGuests, c.rooms, kBurst);
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (flood.flooding() + flood.ended() < kGuests && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    // What came before the flood is read first: the ticks counted are those of the flood.
    bool open = served(*watcher);
    int ticks = 0;
    const auto from = std::chrono::steady_clock::now();
    while (open && std::chrono::steady_clock::now() - from < kFlood) {
      auto text = watcher->read();
      if (!text) {
        open = false;
        break;
      }
      auto f = test::parse_frame(*text);
      if (f && f->name == "setup_refreshed") ++ticks;
    }
    // A watcher closed early is due the ticks of the whole flood.
    const auto elapsed = std::max<std::chrono::steady_clock::duration>(std::chrono::steady_clock::now() - from, kFlood);
    const int due = static_cast<int>(elapsed / kLive);
    std::printf("%s: %d of %d ticks%s\n", c.what, ticks, due, open ? "" : ", closed");
    EXPECT_TRUE(open) << c.what << ": closed with " << watcher->ws().reason().code;
    EXPECT_GE(ticks * 10, due * 9) << c.what << ": " << ticks << " of " << due << " ticks";
    EXPECT_EQ(flood.ended(), 0) << c.what << ": the guests flooded to the end";
  }
}

TEST_F(WsServerTest, AJoinedSessionGetsTheLabsLiveStateAtItsRate) {
  start();
  auto c = logged_in("tok7", "L");
  ASSERT_TRUE(c->read_frame("setup_refreshed"));
  const auto first = std::chrono::steady_clock::now();
  constexpr int kFrames = 20;
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(c->read_frame("setup_refreshed")) << "frame " << i;
  const auto elapsed = std::chrono::steady_clock::now() - first;
  // 20 periods of 20 ms. A late tick is caught up at once, so single gaps vary; the
  // bounds are generous for a loaded machine.
  EXPECT_GE(elapsed, kFrames * kLive / 2);
  EXPECT_LT(elapsed, 3 * kFrames * kLive);
}

TEST_F(WsServerTest, StoredUserParamsReachOnlyTheirUsersRoomInTheBatch) {
  namespace ev = kt_events::events;
  using kt_param::Param;
  start();
  auto lab = logged_in("tok7", "L");
  auto own = logged_in("tok7", "7");
  auto bus = state->channels();
  // Sent in this order, so each room's first batch can hold only its own rows.
  ASSERT_TRUE(bus.send(ev::UserRecordableUpdated{{UserId::user(5), {Param{"x", "int", kit::Value(5), 1}}}}));
  ASSERT_TRUE(
      bus.send(ev::UserRecordableUpdated{{UserId::user(7), {Param{"flow", "float", kit::Value(1.5), 1700000000000}}}}));
  ASSERT_TRUE(bus.send(ev::UserRecordableUpdated{{UserId::lab(),
                                                  {Param{"ph", "float", kit::Value(7.25), 1700000000001},
                                                   Param{"run", "bool", kit::Value(true), std::nullopt}}}}));
  struct Case {
    const char* room;
    Client* client;
    std::string batch;
  };
  const Case cases[] = {
      {"L", lab.get(),
       R"({"u":[{"n":"ph","d":"float","v":7.25,"t":1700000000001},{"n":"run","d":"bool","v":true,"t":null}],"d":[]})"},
      {"7", own.get(), R"({"u":[{"n":"flow","d":"float","v":1.5,"t":1700000000000}],"d":[]})"},
  };
  for (const auto& c : cases) {
    auto batch = c.client->read_frame("recordables_updated");
    ASSERT_TRUE(batch) << c.room;
    EXPECT_EQ(batch->payload, c.batch) << c.room << ": the rows in their order, and no other user's";
  }
}

TEST_F(WsServerTest, RequestsGoToTheirHandlerAndFailuresToTheWholeRoom) {
  dispatch::HandlerTable handlers;
  handlers["device_action"] = [](HandlerMessage m) -> dispatch::HandlerResult {
    const auto* id = m.request.payload.is_object() ? m.request.payload.find("device_id") : nullptr;
    if (!id || !id->is_number()) return std::unexpected(kt_app_lib::error::Error::generic("no device_id"));
    auto sent = kt_app_lib::handlers::send_websocket_tx_message(m.user_id, "get_device", R"({"device_id":3})",
                                                                m.state->channels().tx);
    if (!sent) return std::unexpected(sent.error());
    return HandlerResponse{};
  };
  start(std::move(handlers));
  auto a = logged_in("tok7", "L");
  auto b = logged_in("tok8", "L", "8");

  ASSERT_FALSE(a->send(R"({"request":"device_action","payload":{"device_id":3,"action":"stop"}})"));
  auto reply = a->read_frame("get_device");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, R"({"device_id":3})");

  struct Case {
    const char* what;
    std::string frame;
    std::string error;
  };
  const Case cases[] = {
      {"handler error", R"({"request":"device_action","payload":{"action":"stop"}})", R"j("Generic(\"no device_id\")")j"},
      {"bad refresh payload", R"({"request":"refresh_devices","payload":{"force":"yes"}})", ""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(a->send(c.frame)) << c.what;
    for (auto* client : {a.get(), b.get()}) {
      auto error = client->read_frame("error");
      ASSERT_TRUE(error) << c.what;
      if (!c.error.empty()) {
        EXPECT_EQ(error->payload, c.error) << c.what;
      }
      EXPECT_EQ(error->payload.front(), '"') << c.what << ": the payload is a JSON string";
    }
  }
}

TEST_F(WsServerTest, TheApplicationsHandlersServeTheBrowserAndTheRoom) {
  start(dispatch::available_handlers());
  auto c = logged_in("tok7", "L");
  ASSERT_TRUE(state->setup(UserId::lab()).add_sim_device("pinch_valve", UserId::lab(), false));

  // Each id stamps the session; the push echoes the ids as sent.
  ASSERT_FALSE(c->send(R"({"request":"delete_devices","payload":{"ids":[1,1,200]}})"));
  auto deleted = c->read_frame("deleted_devices");
  ASSERT_TRUE(deleted);
  const auto stamp = state->get_session_timestamp(UserId::lab());
  ASSERT_TRUE(stamp);
  EXPECT_EQ(deleted->payload, R"({"device_ids":[1,1,200],"session_timestamp":)" + std::to_string(*stamp) + "}");
  EXPECT_FALSE(state->get_device_list(UserId::lab()).contains(1));

  // A recipe process's recorded parameters reach the room's "u" list.
  const auto& recipe = kt_app_lib::handlers::recipe_handlers();
  auto recorded = recipe.at("update_user_recordables")(HandlerMessage{
      UserId::lab(), std::nullopt, {"update_user_recordables", *kit::parse_json(R"({"params":[{"n":"ph","d":"float","v":7.5,"t":1}]})")},
      kt_app_lib::handlers::RecipeProcess{{"127.0.0.1", 4000}}, state});
  ASSERT_TRUE(recorded) << recorded.error().debug();
  auto batch = c->read_frame("recordables_updated");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->payload.find(R"({"u":[{"n":"ph","d":"float","v":7.5,"t":)"), 0u) << batch->payload;
  EXPECT_EQ(batch->payload.find(R"("t":1})"), std::string::npos) << "stamped with the time it was recorded";

  // Served names no longer get the stand-in error.
  for (const char* frame : {R"({"request":"do_recipe_prompt","payload":null})", R"({"request":"clear_setup","payload":null})",
                            R"({"request":"update_user_params","payload":{"params":[]}})"}) {
    ASSERT_FALSE(c->send(frame)) << frame;
    std::vector<std::string> skipped;
    ASSERT_TRUE(served(*c, &skipped)) << frame;
    for (const auto& text : skipped) EXPECT_EQ(text.find(R"(["error")"), std::string::npos) << frame << ": " << text;
  }
}

TEST_F(WsServerTest, RefreshDevicesReadsItsPayloadBeforeClearingTheLab) {
  start();
  auto lab = state->get_device_list(UserId::lab());
  ASSERT_TRUE(state->add_temp_device(UserId::lab(), 4));
  auto c = logged_in("tok7", "L");
  auto bus = state->channels();

  ASSERT_FALSE(c->send(R"({"request":"refresh_devices","payload":{"force":1}})"));
  ASSERT_TRUE(c->read_frame("error"));
  EXPECT_EQ(lab.len(), 1u) << "a bad payload leaves the lab's devices";

  ASSERT_FALSE(c->send(R"( {"request":"refresh_devices","payload":{}} )"));
  ASSERT_TRUE(served(*c));
  EXPECT_EQ(lab.len(), 0u) << "{} empties the lab's device list";

  ASSERT_TRUE(state->add_temp_device(UserId::lab(), 4));
  ASSERT_FALSE(c->send(R"({"request":"refresh_devices","payload":{"force":true}})"));
  bool reset = false;
  for (;;) {
    auto e = bus.rx.recv_until(std::chrono::steady_clock::now() + kDeadline);
    ASSERT_TRUE(e) << "ResetLabDevices on the bus";
    if ((*e)->is<kt_events::events::ResetLabDevices>()) {
      reset = true;
      break;
    }
  }
  EXPECT_TRUE(reset);
  EXPECT_EQ(lab.len(), 0u);
}

TEST_F(WsServerTest, ListRoomsAnswersTheSenderWithBareIds) {
  start();
  auto c = logged_in("tok7");
  ASSERT_FALSE(c->send("  \n{\"request\":\"list_rooms\",\"payload\":null}\t "));
  EXPECT_EQ(c->read(), "0");
  auto d = logged_in("tok8", "L", "8");
  ASSERT_FALSE(c->send(R"({"request":"list_rooms","payload":null})"));
  std::vector<std::string> ids;
  while (ids.size() < 2) {
    auto t = c->read();
    ASSERT_TRUE(t);
    if (!test::parse_frame(*t)) ids.push_back(*t);  // "joined" frames of others are skipped
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "L"}));
}

TEST_F(WsServerTest, AJoinTheAccountMayNotMakeClosesTheConnection) {
  start();
  struct Case {
    const char* what;
    std::string token;
    std::string payload;
    bool accepted;
  };
  const Case cases[] = {
      {"the lab", "tok7", R"({"user_id":"L","app_user_id":"7"})", true},
      {"own sandbox", "tok7", R"({"user_id":"7","app_user_id":"7"})", true},
      {"administrator, another sandbox", "tokadmin", R"({"user_id":"5","app_user_id":"1"})", true},
      {"another sandbox", "tok7", R"({"user_id":"5","app_user_id":"7"})", false},
      {"another account", "tok7", R"({"user_id":"L","app_user_id":"8"})", false},
      {"user id as a number", "tok7", R"({"user_id":7,"app_user_id":"7"})", false},
      {"no app_user_id", "tok7", R"({"user_id":"L"})", false},
  };
  for (const auto& c : cases) {
    auto client = logged_in(c.token);
    ASSERT_FALSE(client->send(R"({"request":"join","payload":)" + c.payload + "}")) << c.what;
    auto joined = client->read_frame("joined");
    EXPECT_EQ(joined.has_value(), c.accepted) << c.what;
    if (!c.accepted) {
      EXPECT_EQ(client->ws().reason().code, websocket::close_code::normal) << c.what;
    }
  }
}

TEST_F(WsServerTest, UnknownAndMalformedRequestsChangeNothing) {
  start();
  auto c = logged_in("tok7", "L");
  for (std::string_view text : {"not json", R"({"request":"get_setup"})", R"({"request":"nope","payload":1})",
                                R"({"request":"get_setup","payload":null})", R"([1,2,3])"})
    ASSERT_FALSE(c->send(text)) << text;
  std::vector<std::string> skipped;
  ASSERT_TRUE(served(*c, &skipped)) << "the connection stays open";
  for (const auto& t : skipped) EXPECT_EQ(test::parse_frame(t)->name, "setup_refreshed") << "nothing else: " << t;
}

TEST_F(WsServerTest, BadRequestsAreLoggedClippedAndOncePerKind) {
  std::mutex m;
  std::vector<std::string> errors;
  kit::log::set_capture([&](const kit::log::Record& r) {
    std::lock_guard lock(m);
    if (r.level == kit::log::Level::Error && r.target == "kt_ws::session") errors.emplace_back(r.message);
  });
  start();
  auto c = logged_in("tok7", "L");
  const std::string unknown = R"({"request":")" + std::string(60'000, 'n') + R"(","payload":1})";
  const std::string unimplemented = R"({"request":"get_setup","payload":")" + std::string(60'000, 'z') + R"("})";
  std::size_t sent = 0;
  for (int i = 0; i < 20; ++i) {
    for (const auto* text : {&unknown, &unimplemented}) {
      ASSERT_FALSE(c->send(*text));
      sent += text->size();
    }
  }
  ASSERT_TRUE(served(*c));
  kit::log::set_capture({});
  std::lock_guard lock(m);
  ASSERT_EQ(errors.size(), 2u) << "one line per kind of bad request, the repeats counted";
  EXPECT_TRUE(errors[0].starts_with("Request Error: InvalidAction(\"" + std::string(256, 'n') + "... (60000 bytes)\")"))
      << errors[0].substr(0, 300);
  EXPECT_TRUE(errors[1].starts_with("Unimplemented action: \"{\\\"request\\\":\\\"get_setup\\\""))
      << errors[1].substr(0, 300);
  for (const auto& e : errors) EXPECT_LT(e.size(), 700u) << "at most 256 bytes of the client's text";
}

TEST_F(WsServerTest, ControlFramesAndTheSizeLimit) {
  start();
  auto c = logged_in("tok7");
  std::string pong;
  c->ws().control_callback([&](websocket::frame_type kind, std::string_view payload) {
    if (kind == websocket::frame_type::pong) pong = payload;
  });
  ASSERT_FALSE(c->run([&](auto done) { c->ws().async_ping("abc", done); }));
  ASSERT_FALSE(c->send(R"({"request":"list_rooms","payload":null})"));
  ASSERT_EQ(c->read(), "0");
  EXPECT_EQ(pong, "abc");

  ASSERT_FALSE(c->run([&](auto done) { c->ws().async_close(websocket::close_code::normal, done); }));
  EXPECT_EQ(c->ws().reason().code, websocket::close_code::normal);

  auto big = logged_in("tok7");
  (void)big->send(std::string(session::kMaxFrame + 1, ' '));  // the server may cut it short
  while (big->read()) {
  }
  EXPECT_EQ(big->ws().reason().code, websocket::close_code::too_big);
}

// A client's text frame, masked as a client's must be.
std::string masked_text(std::string_view text) {
  const std::array<unsigned char, 4> mask{0x12, 0x34, 0x56, 0x78};
  std::string frame{static_cast<char>(0x81)};
  if (text.size() < 126) {
    frame += static_cast<char>(0x80 | text.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(text.size() >> 8);
    frame += static_cast<char>(text.size() & 0xff);
  }
  frame.append(mask.begin(), mask.end());
  for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return frame;
}

// Frames that come in the same packet as the upgrade request, before its answer, are
// served like any later one: a raw socket writes the request and its first frames at once.
TEST_F(WsServerTest, FramesSentWithTheUpgradeRequestAreServed) {
  start({}, {std::chrono::hours(1), kLive});
  const std::string request = "GET /ws/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                              "Cookie: sessionid=tok7\r\n\r\n";
  const std::string list = masked_text(R"({"request":"list_rooms","payload":null})");
  // A text longer than a small first read.
  const std::string padded = masked_text(R"({"request":"list_rooms","payload":")" + std::string(3000, 'p') + R"("})");
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    int answers;  // "0" texts: one per list_rooms
  };
  const Case cases[] = {
      {"one frame", {request + list}, 1},
      {"two frames", {request + list + list}, 2},
      {"a long frame", {request + padded}, 1},
      {"half a frame, the rest later", {request + list.substr(0, 5), list.substr(5)}, 1},
  };
  for (const auto& c : cases) {
    Client client;
    auto& socket = beast::get_lowest_layer(client.ws()).socket();
    ASSERT_FALSE(client.run([&](auto done) {
      socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), done);
    })) << c.what;
    for (const auto& w : c.writes)
      ASSERT_FALSE(client.run([&](auto done) { asio::async_write(socket, asio::buffer(w), done); })) << c.what;
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> response;
    ASSERT_FALSE(client.run([&](auto done) { http::async_read_header(socket, buffer, response, done); })) << c.what;
    ASSERT_EQ(response.get().result_int(), 101u) << c.what;
    // The server's frames, unmasked: small texts only (the answers and "joined").
    std::string bytes = beast::buffers_to_string(buffer.data());
    int answers = 0;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (answers < c.answers && std::chrono::steady_clock::now() < until) {
      if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[1]) < 126 &&
          bytes.size() >= 2u + static_cast<unsigned char>(bytes[1])) {
        const std::size_t size = static_cast<unsigned char>(bytes[1]);
        if (bytes.substr(2, size) == "0") ++answers;
        bytes.erase(0, 2 + size);
        continue;
      }
      std::array<char, 4096> more{};
      std::size_t got = 0;
      const auto ec = client.run([&](auto done) {
        socket.async_read_some(asio::buffer(more), [&got, done](boost::system::error_code ec, std::size_t n) mutable {
          got = n;
          done(ec);
        });
      });
      if (ec) break;
      bytes.append(more.data(), got);
    }
    EXPECT_EQ(answers, c.answers) << c.what;
  }
}

TEST_F(WsServerTest, AFragmentedTextIsServedAsOneMessage) {
  start();
  auto c = logged_in("tok7");
  const std::string text = R"({"request":"list_rooms","payload":null})";
  c->ws().text(true);
  ASSERT_FALSE(c->run([&](auto done) { c->ws().async_write_some(false, asio::buffer(text.substr(0, 10)), done); }));
  ASSERT_FALSE(c->run([&](auto done) { c->ws().async_write_some(true, asio::buffer(text.substr(10)), done); }));
  EXPECT_EQ(c->read(), "0");
}

}  // namespace
}  // namespace kt_ws
