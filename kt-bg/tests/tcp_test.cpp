#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "common/system/spawn.hpp"
#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kt_bg/tcp/command.hpp"
#include "kt_bg/tcp/server.hpp"
#include "kt_events/broadcast_asio.hpp"
#include "kt_events/testing/io_threads.hpp"

namespace kt_bg::tcp {
namespace {

namespace asio = boost::asio;
namespace ev = kt_events::events;
using kt_events::response::Response;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// ---- the scanner and the pure rules ----------------------------------------------------

TEST(CommandScanner, CutsMessagesOutOfAnyChunking) {
  const std::string stream =
      R"( [0, "L"][2, {"request":"a","payload":"]\"["}]  junk [1, ["recipe_status"]])" "\r\n";
  const std::vector<std::string> want = {R"([0, "L"])", R"([2, {"request":"a","payload":"]\"["}])",
                                         R"([1, ["recipe_status"]])"};
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    CommandScanner scanner;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      ASSERT_TRUE(scanner.append(std::string_view(stream).substr(at, chunk)));
      while (auto text = scanner.next()) got.push_back(*text);
    }
    EXPECT_EQ(got, want) << "chunks of " << chunk;
    EXPECT_EQ(scanner.pending(), 0u) << "chunks of " << chunk;
  }
}

TEST(CommandScanner, RefusesMoreThanItsCap) {
  CommandScanner scanner(16);
  EXPECT_TRUE(scanner.append("[2, {\"a\": \"0123"));
  EXPECT_FALSE(scanner.append("456789")) << "an unfinished message past the cap";
  EXPECT_FALSE(scanner.next());
}

TEST(ReadCommand, TakesOnlyTwoElementArraysWithAKnownNumber) {
  struct Case {
    std::string text;
    bool ok;
    ClientCommand command;
  };
  const Case cases[] = {
      {R"([0, "L"])", true, ClientCommand::RegisterUser},
      {"\t[1, []]\n", true, ClientCommand::RegisterEvents},
      {R"([2, {"request": "get_setup", "payload": null}])", true, ClientCommand::SocketMessage},
      {R"([3, 1])", false, {}},
      {R"([-1, 1])", false, {}},
      {R"([0])", false, {}},
      {R"([0, 1, 2])", false, {}},
      {R"({"command": 0})", false, {}},
      {R"([0, "L"][0, "L"])", false, {}},
  };
  for (const auto& c : cases) {
    auto got = read_command(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got && c.ok) {
      EXPECT_EQ(got->command, c.command) << c.text;
    }
  }
}

TEST(SocketShouldSend, AddressThenUserThenKind) {
  const ev::SocketAddr me{"127.0.0.1", 4000}, other{"127.0.0.1", 4001};
  RegisteredTCPServerResponses only_status;
  only_status.set_all(false);
  only_status.set(Response::RecipeStatus);
  const auto lab = UserId::lab(), three = UserId::user(3);
  struct Case {
    const char* name;
    ev::TxTcpSocketMessage message;
    std::optional<UserId> user;
    bool want;
  };
  const Case cases[] = {
      {"answer to me", {me, three, std::nullopt, "x"}, std::nullopt, true},
      {"answer to another connection", {other, lab, std::nullopt, "x"}, lab, false},
      {"answer to me with an unregistered kind", {me, lab, Response::Joined, "x"}, lab, false},
      {"notification for my user and kind", {std::nullopt, three, Response::RecipeStatus, "x"}, three, true},
      {"notification for my user, other kind", {std::nullopt, three, Response::Joined, "x"}, three, false},
      {"notification for another user", {std::nullopt, three, Response::RecipeStatus, "x"}, lab, false},
      {"notification before registration", {std::nullopt, lab, std::nullopt, "x"}, std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(socket_should_send(c.message, me, only_status, c.user), c.want) << c.name;
}

TEST(ToEvent, OnlyRegisteredSocketMessagesReachTheBus) {
  const ev::SocketAddr me{"127.0.0.1", 4000};
  auto payload = *kit::parse_json(R"({"request":"get_setup","payload":{"b":1,"a":2}})");
  EXPECT_FALSE(to_event({std::nullopt, me, ClientCommand::SocketMessage, payload})) << "no user yet";
  EXPECT_FALSE(to_event({UserId::lab(), me, ClientCommand::RegisterUser, payload})) << "not a request";
  auto event = to_event({UserId::user(7), me, ClientCommand::SocketMessage, payload});
  ASSERT_TRUE(event);
  const auto* rx = event->get_if<ev::RxTcpSocket>();
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->value.data, R"({"payload":{"a":2,"b":1},"request":"get_setup"})");
  EXPECT_EQ(rx->value.user_id, UserId::user(7));
  EXPECT_EQ(rx->value.client_address, me);
}

// ---- a real recipe process on loopback --------------------------------------------------

// The client: checks its own replies and prints what it saw, one JSON line per step;
// "ready" means it now waits for the server to close the connection.
constexpr const char* kClient = R"PY(
import json, socket, sys
port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
s.settimeout(20)
buf = ""
dec = json.JSONDecoder()
def replies(n):
    global buf
    out = []
    while len(out) < n:
        buf = buf.lstrip()
        if buf:
            try:
                v, end = dec.raw_decode(buf)
                out.append(v); buf = buf[end:]; continue
            except ValueError:
                pass
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit("closed early")
        buf += chunk.decode()
    return out
def say(step, value):
    print(json.dumps({"step": step, "value": value}), flush=True)
s.sendall(b'[2, {"request": "early", "payload": null}]')
s.sendall(b'[0, "x"]')
s.sendall(b'[0, "L"]')
say("register_user", replies(1))
s.sendall(b'[1, ["recipe_status", "joined", "run_recipe"]]')
say("register_events", replies(2))
s.sendall(b'[2, {"request": "a", "payload": 1}]\n[2, {"request": "b", "payload": "]["}]')
for b in b'[2, {"request": "c", "payload": {"z": [1, {"y": "}"}]}}]':
    s.send(bytes([b]))
say("notifications", replies(2))
say("ready", None)
say("closed", s.recv(1) == b"")
)PY";

struct RecipeClient {
  pid_t pid = -1;
  int out = -1;
};

RecipeClient start_client(std::uint16_t port) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  common::system::SpawnRequest request;
  request.argv = {"python3", "-c", kClient, std::to_string(port)};
  request.search_path = true;
  request.stdout_fd = fds[1];
  auto pid = common::system::spawn_process(request);
  ::close(fds[1]);
  if (!pid) throw std::runtime_error("spawn python3");
  return {*pid, fds[0]};
}

TEST(TcpServer, ServesARealRecipeProcess) {
  kit::log::set_filter("info,kt_bg=debug");
  std::vector<std::string> logs;
  kit::log::set_capture([&](const kit::log::Record& r) { logs.emplace_back(r.message); });

  asio::io_context io;
  ev::GlobalChannels bus(256);
  std::optional<std::expected<asio::ip::tcp::acceptor, common::io::Error>> listener;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { listener = co_await bind_listener("127.0.0.1:0"); }, asio::detached);
  io.run();
  io.restart();
  ASSERT_TRUE(listener && *listener) << "the listener binds";
  Server server(std::move(**listener), bus.tx, "v0.0.8");
  const auto port = server.local_endpoint().port();
  bool server_done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await server.run();
    server_done = true;
  }, asio::detached);

  auto client = start_client(port);
  std::vector<kit::Value> steps;
  std::vector<ev::RxTcpSocketMessage> requests;
  bool owned = false, owned_by_us = true;
  std::string failure;

  // Plays the system's side: answers after the three requests arrived, shuts down when
  // the client is ready, all under one deadline.
  auto driver = [&]() -> asio::awaitable<void> {
    asio::posix::stream_descriptor out(io, client.out);
    asio::streambuf lines;
    auto rx = ev::GlobalChannels::subscribe(bus.tx).rx;
    for (;;) {
      boost::system::error_code ec;
      const auto n = co_await asio::async_read_until(out, lines, '\n', asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      std::string line(asio::buffers_begin(lines.data()), asio::buffers_begin(lines.data()) + n);
      lines.consume(n);
      auto step = kit::parse_json(line);
      if (!step) {
        failure = "bad line: " + line;
        break;
      }
      steps.push_back(*step);
      const auto name = step->find("step")->as_string();
      if (name == "register_events") {
        // The three requests come next; answer once all are on the bus.
        while (requests.size() < 3) {
          auto got = co_await kt_events::broadcast::recv(rx);
          if (!got) continue;
          if (const auto* r = (*got)->get_if<ev::RxTcpSocket>()) requests.push_back(r->value);
        }
        const auto me = requests.front().client_address;
        owned = process_owns_connection(client.pid, me);
        owned_by_us = process_owns_connection(::getpid(), me);
        bus.send(ev::TxTcpSocket{{std::nullopt, UserId::lab(), Response::SetupRefreshed, "[\"filtered\",\"1\"]"}});
        bus.send(ev::TxTcpSocket{{std::nullopt, UserId::user(3), std::nullopt, "[\"other user\",\"1\"]"}});
        bus.send(ev::TxTcpSocket{{ev::SocketAddr{me.ip, static_cast<std::uint16_t>(me.port + 1)}, UserId::lab(),
                                  std::nullopt, "[\"other connection\",\"1\"]"}});
        bus.send(ev::TxTcpSocket{{std::nullopt, UserId::lab(), Response::RecipeStatus, "[\"recipe_status\",\"2\"]"}});
        bus.send(ev::TxTcpSocket{{me, UserId::lab(), std::nullopt, "[\"answer\",\"3\"]"}});
      }
      if (name == "ready") bus.send(ev::Shutdown{});
    }
  };
  // The driver and its deadline share the test's variables: one strand for both.
  auto driver_strand = asio::make_strand(io);
  asio::steady_timer deadline(driver_strand, 30s);
  asio::co_spawn(driver_strand, [&]() -> asio::awaitable<void> {
    auto r = co_await (driver() || deadline.async_wait(asio::use_awaitable));
    if (r.index() == 1) {
      failure = "deadline passed";
      ::kill(client.pid, SIGKILL);
      bus.send(ev::Shutdown{});
    }
  }, asio::detached);
  kt_events::testing::run(io);  // on four threads, as the hal runtime runs it
  int status = 0;
  ::waitpid(client.pid, &status, 0);
  kit::log::set_capture({});

  EXPECT_EQ(failure, "");
  EXPECT_TRUE(server_done) << "the accept loop ends on Shutdown";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the client ran to its end";
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].find("value")->dump(), R"([["registered_user","{\"application_version\":\"v0.0.8\"}"]])")
      << "[0, \"x\"] answers nothing, [0, \"L\"] the registered_user reply";
  EXPECT_EQ(steps[1].find("value")->dump(), R"([["ok","ack"],["ok","ack"]])") << "one ack per accepted name";
  EXPECT_EQ(steps[2].find("value")->dump(), R"([["recipe_status","2"],["answer","3"]])")
      << "only the registered kind for the user and the answer to this connection";
  EXPECT_EQ(steps[4].find("value")->dump(), "true") << "the peer sees the connection closed on Shutdown";

  ASSERT_EQ(requests.size(), 3u) << "the early request is dropped; coalesced and split ones all arrive";
  EXPECT_EQ(requests[0].data, R"({"payload":1,"request":"a"})");
  EXPECT_EQ(requests[1].data, R"({"payload":"][","request":"b"})");
  EXPECT_EQ(requests[2].data, R"({"payload":{"z":[1,{"y":"}"}]},"request":"c"})");
  for (const auto& r : requests) EXPECT_EQ(r.user_id, UserId::lab());
  EXPECT_TRUE(owned) << "the client process owns its connection";
  EXPECT_FALSE(owned_by_us) << "the server process does not own the client end";
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Unrecognized event: \"run_recipe\", InvalidResponse(\"run_recipe\")"),
            logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Socket server thread exiting..."), logs.end());
}

}  // namespace
}  // namespace kt_bg::tcp
