#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/system/proc_stat.hpp"
#include "common/system/spawn.hpp"
#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kt_bg/tcp/command.hpp"
#include "kt_bg/tcp/fake_account_book.hpp"
#include "kt_bg/tcp/fake_process_table.hpp"
#include "kt_bg/tcp/server.hpp"
#include "kt_events/broadcast_asio.hpp"
#include "kt_events/testing/io_threads.hpp"
#include "recipe_script.hpp"
#include "tcp_fixture.hpp"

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
const std::string kClient = kt_bg::testing::recipe_script(R"PY(
import json, socket, sys
port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
s.settimeout(20)
)PY",
                                                                R"PY(
def replies(n):
    return [reply() for _ in range(n)]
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
)PY");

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
  auto server = testing::loopback_server(io, bus.tx);
  const auto port = server->local_endpoint().port();
  bool server_done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await server->run();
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
        const kt_util::network::Endpoint client_end{me.ip, me.port}, server_end{"127.0.0.1", port};
        owned = kt_util::network::process_owns_connection(client.pid, client_end, server_end);
        owned_by_us = kt_util::network::process_owns_connection(::getpid(), client_end, server_end);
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

// ---- the registration rule --------------------------------------------------------------

TEST(TrustPeer, RecipesSpeakForTheirUserOthersNeedThisProgramsAccount) {
  const ev::SocketAddr peer{"127.0.0.1", 5000};
  struct Case {
    const char* name;
    std::optional<std::uint32_t> socket_uid;
    std::optional<std::int32_t> owner;
    PeerIdentity want;
  };
  // This program is 100 under uid 1000; 200 is its recipe for user 3 and 300 the
  // recipe's child; 600 is another child it started and 700 that one's child; 800 was
  // adopted (not started by it); 400 is not below it; 500 and 501 make a loop that a
  // torn snapshot of /proc could show.
  const std::vector<ProcessEntry> tree = {{1, 0},   {100, 1},   {200, 100}, {300, 200}, {600, 100},
                                          {700, 600}, {800, 100}, {400, 1},   {500, 501}, {501, 500}};
  const PeerIdentity same{PeerTrust::SameAccount};
  const PeerIdentity recipe3{PeerTrust::Recipe, "3", RecipeRun{200, 4242}};
  const PeerIdentity stranger{};
  const Case cases[] = {
      {"same account, not ours", 1000, 400, same},
      {"same account, owner not found", 1000, std::nullopt, same},
      {"the recipe", 1000, 200, recipe3},
      {"the recipe's child", 1000, 300, recipe3},
      {"the recipe under another account", 65534, 200, recipe3},
      {"our other child, our account", 1000, 600, same},
      {"our other child's child, another account", 33, 700, stranger},
      {"an adopted orphan under our account", 1000, 800, stranger},
      {"another account, not ours", 33, 400, stranger},
      {"another account, owner not found", 33, std::nullopt, stranger},
      {"a loop in the table", 33, 501, stranger},
      {"root, not ours", 0, 1, stranger},
      {"no such socket", std::nullopt, 200, stranger},
  };
  for (const auto& c : cases) {
    FakeProcessTable table;
    if (c.socket_uid) table.sockets[peer] = {*c.socket_uid, 77};
    table.table = tree;
    table.children[200] = {.recipe_user = "3"};
    table.stats[200] = {'S', 100, 4242};
    table.children[600] = {};
    if (c.owner) table.holders.insert({*c.owner, 77});
    const auto got = trust_peer(table, table.client_socket(peer, {"127.0.0.1", 7000}));
    EXPECT_EQ(got.trust, c.want.trust) << c.name;
    EXPECT_EQ(got.recipe_user, c.want.recipe_user) << c.name;
    EXPECT_EQ(got.run, c.want.run) << c.name << ": the run is the recipe child, by its start time";
  }
}

// ---- hostile and misbehaving peers on loopback -------------------------------------------

// A scripted peer: one python3 process that takes one JSON command a line on its standard
// input, works its sockets to the server, and answers each command with one JSON line.
// Everything it uses is imported before a "setuid": the account it drops to may not read
// the interpreter's own files (a Python installed under /root), so a lazy import after
// it, such as the "idna" codec that resolving a host name loads, would fail.
constexpr const char* kPeer = R"PY(
import encodings.idna, fcntl, json, os, socket, struct, sys, termios, time
port = int(sys.argv[1])
socks = []
dec = json.JSONDecoder()
def say(**kw):
    print(json.dumps(kw), flush=True)
def read_values(s, n):
    buf, out = "", []
    while len(out) < n:
        buf = buf.lstrip()
        if buf:
            try:
                v, end = dec.raw_decode(buf)
                out.append(v); buf = buf[end:]; continue
            except ValueError:
                pass
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            return out, True
        buf += chunk.decode()
    return out, False
for line in sys.stdin:
    cmd = json.loads(line)
    op = cmd["op"]
    if op == "setuid":
        os.setgid(cmd["uid"]); os.setuid(cmd["uid"]); say(op=op)
    elif op == "connect":
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.settimeout(20)
        socks.append(s); say(op=op, i=len(socks) - 1)
    elif op == "send":
        socks[cmd["i"]].sendall(cmd["text"].encode()); say(op=op)
    elif op == "flood":
        msg = ('[2, {"request": "flood", "payload": "%s"}]' % ("x" * cmd["size"])).encode()
        for _ in range(cmd["count"]):
            socks[cmd["i"]].sendall(msg)
        say(op=op)
    elif op == "recv":
        values, closed = read_values(socks[cmd["i"]], cmd["n"])
        say(op=op, values=values, closed=closed)
    elif op == "close":
        socks[cmd["i"]].close(); say(op=op)
    elif op == "unread":
        # Waits (20 s at most) until the server has written at least n bytes that this
        # side has not read: its writes are then stalled on this peer.
        end, pending = time.monotonic() + 20, 0
        while pending < cmd["n"] and time.monotonic() < end:
            pending = struct.unpack("i", fcntl.ioctl(socks[cmd["i"]], termios.FIONREAD, b"\0\0\0\0"))[0]
            time.sleep(0.01)
        say(op=op, pending=pending)
)PY";

// A recipe's run whose work is done by a child: the scripted peer runs as the child of
// this process (on the same pipes) and outlives it when it is killed.
constexpr const char* kRunOfPeer = R"PY(
import subprocess, sys
subprocess.run([sys.executable, "-c", sys.argv[1], sys.argv[2]])
)PY";

// The peer process and its two pipes. With `behind_a_run`, the process started here is
// the run and the peer is its child.
class Peer {
 public:
  Peer(asio::io_context& io, std::uint16_t port, std::optional<std::string> recipe_user = std::nullopt,
       bool behind_a_run = false)
      : in_(io), out_(io) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    common::system::SpawnRequest request;
    if (behind_a_run) request.argv = {"python3", "-c", kRunOfPeer, kPeer, std::to_string(port)};
    else request.argv = {"python3", "-c", kPeer, std::to_string(port)};
    request.search_path = true;
    request.stdin_fd = to_child[0];
    request.stdout_fd = from_child[1];
    request.recipe_user = std::move(recipe_user);
    auto pid = common::system::spawn_process(request);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (!pid) throw std::runtime_error("spawn python3");
    pid_ = *pid;
    in_.assign(to_child[1]);
    out_.assign(from_child[0]);
  }
  ~Peer() { finish(); }

  // Sends one command and waits for its answer line.
  asio::awaitable<kit::Value> call(std::string command) {
    command += '\n';
    co_await asio::async_write(in_, asio::buffer(command), asio::use_awaitable);
    const auto n = co_await asio::async_read_until(out_, lines_, '\n', asio::use_awaitable);
    std::string line(asio::buffers_begin(lines_.data()), asio::buffers_begin(lines_.data()) + n);
    lines_.consume(n);
    auto value = kit::parse_json(line);
    if (!value) throw std::runtime_error("bad answer: " + line);
    co_return *value;
  }

  // Kills the process started here, unreaped; a peer behind it goes on.
  void kill_run() { ::kill(pid_, SIGKILL); }

  // Ends the process (its sockets close with it; a peer behind a run ends on the end of
  // its input) and reaps it.
  void finish() {
    if (pid_ <= 0) return;
    boost::system::error_code ec;
    in_.close(ec);
    out_.close(ec);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  asio::posix::stream_descriptor in_, out_;
  asio::streambuf lines_;
  pid_t pid_ = -1;
};

// A server on 127.0.0.1 with its bus; run() drives a script under a deadline, then shuts
// the server down and waits until the accept loop and every connection task ended.
struct Harness {
  explicit Harness(ServerOptions options = {}) : server(testing::loopback_server(io, bus.tx, std::move(options))) {}

  // Waits until `done` holds, checking after every bus event and every 10 ms.
  asio::awaitable<bool> until(std::function<bool()> done, std::chrono::seconds limit = 20s) {
    asio::steady_timer tick(io);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) co_return false;
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return true;
  }

  void run(std::function<asio::awaitable<void>()> script) {
    kit::log::set_capture([this](const kit::log::Record& r) { logs.emplace_back(r.message); });
    asio::co_spawn(io, [this]() -> asio::awaitable<void> {
      co_await server->run();
      server_done = true;
    }, asio::detached);
    // `||` ends with the first branch that succeeds, so a script that throws (a peer that
    // died) is caught inside its branch: the run then ends at once, not at the deadline.
    auto guarded = [this, &script]() -> asio::awaitable<void> {
      try {
        co_await script();
      } catch (const std::exception& error) {
        failure = error.what();
      }
    };
    asio::steady_timer deadline(io, 60s);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await (guarded() || deadline.async_wait(asio::use_awaitable));
      if (r.index() == 1) failure = "deadline passed";
      for (auto& peer : peers) peer->finish();
      bus.send(ev::Shutdown{});
    }, asio::detached);
    io.run();
    kit::log::set_capture({});
  }

  Peer& peer(std::optional<std::string> recipe_user = std::nullopt, bool behind_a_run = false) {
    return *peers.emplace_back(
        std::make_unique<Peer>(io, server->local_endpoint().port(), std::move(recipe_user), behind_a_run));
  }
  bool logged(std::string_view prefix) const {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }

  asio::io_context io;
  ev::GlobalChannels bus{ev::kBusCapacity};
  std::unique_ptr<Server> server;
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::string> logs;
  std::string failure;
  bool server_done = false;
};

std::string op(std::string_view name, int i = 0) {
  return fmt::format(R"({{"op":"{}","i":{}}})", name, i);
}
std::string send(std::string_view text, int i = 0) {
  return fmt::format(R"({{"op":"send","i":{},"text":{}}})", i, kit::Value(std::string(text)).dump());
}
std::string recv(int n, int i = 0) { return fmt::format(R"({{"op":"recv","i":{},"n":{}}})", i, n); }

// A flood of large requests while one receiver of the bus is never read (a forgotten copy
// of the handle): the bus holds at most its byte budget, not the whole flood. A reader
// on the same thread as the connection keeps up and loses nothing: the connection lets
// it run between its reads, it does not hold the thread for the whole flood.
TEST(TcpServer, RequestFloodPinsAtMostTheBusBudget) {
  kit::log::set_filter("info");
  Harness h;
  auto idle = ev::GlobalChannels::subscribe(h.bus.tx);  // never read
  auto rx = ev::GlobalChannels::subscribe(h.bus.tx).rx;
  constexpr int kCount = 40;
  constexpr int kSize = 900 * 1024;
  std::size_t held_after = 0;
  int seen = 0;
  h.run([&]() -> asio::awaitable<void> {
    auto& peer = h.peer();
    co_await peer.call(op("connect"));
    co_await peer.call(send(R"([0, "L"])"));
    co_await peer.call(recv(1));
    // A reader that keeps up, as the system's own workers do.
    asio::co_spawn(h.io, [&]() -> asio::awaitable<void> {
      while (seen < kCount) {
        auto got = co_await kt_events::broadcast::recv(rx);
        if (got && (*got)->is<ev::Shutdown>()) break;  // the script ended early
        if (got && (*got)->is<ev::RxTcpSocket>()) ++seen;
      }
    }, asio::detached);
    co_await peer.call(fmt::format(R"({{"op":"flood","i":0,"count":{},"size":{}}})", kCount, kSize));
    co_await h.until([&] { return seen == kCount; });
    held_after = h.bus.tx.held_bytes();
  });
  EXPECT_EQ(h.failure, "");
  EXPECT_EQ(seen, kCount) << "every request reached the bus";
  EXPECT_GT(held_after, std::size_t{kSize}) << "the idle receiver still holds the newest requests";
  EXPECT_LE(held_after, ev::kBusBytes) << "a flood of " << kCount * kSize / (1 << 20) << " MiB";
}

// A peer that registers and then never reads: the server's writes to it stall. Whether it
// stays connected or goes away, its connection task ends and gives back its socket and
// bus receiver.
TEST(TcpServer, APeerThatStopsReadingIsLetGo) {
  kit::log::set_filter("info");
  struct Case {
    const char* name;
    std::chrono::milliseconds write_timeout;
    bool disconnects;
    const char* log;
  };
  const Case cases[] = {
      {"stays connected", 300ms, false, "Closing 127.0.0.1:"},
      {"disconnects while a write is pending", 3600s, true, "Error sending: "},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    options.write_timeout = c.write_timeout;
    Harness h(options);
    bool took_connection = false, let_go = false;
    h.run([&]() -> asio::awaitable<void> {
      auto& peer = h.peer();
      co_await peer.call(op("connect"));
      co_await peer.call(send(R"([0, "L"])"));
      co_await peer.call(recv(1));
      took_connection = h.server->connections() == 1;
      // Far more than the loopback buffers take: the server's write stalls.
      const std::string payload(1 << 20, 'n');
      for (int i = 0; i < 24; ++i)
        h.bus.send(ev::TxTcpSocket{{std::nullopt, UserId::lab(), std::nullopt, payload}});
      if (c.disconnects) {
        co_await peer.call(R"({"op":"unread","i":0,"n":65536})");
        co_await peer.call(op("close"));
      }
      let_go = co_await h.until([&] { return h.server->connections() == 0; });
    });
    EXPECT_EQ(h.failure, "") << c.name;
    EXPECT_TRUE(took_connection) << c.name;
    EXPECT_TRUE(let_go) << c.name << ": the connection task ended while the peer held its data";
    EXPECT_TRUE(h.logged(c.log)) << c.name;
    EXPECT_TRUE(h.server_done) << c.name;
  }
}

// Who may register on the port. The client is a real process whose socket the server
// looks up in /proc; "this program" is played by the test process or by an unrelated one.
TEST(TcpServer, RegistrationOnlyFromThisProgramsAccountOrChildren) {
  kit::log::set_filter("info");
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool unrelated_self;  // this program is another process, not the peer's parent
    std::uint32_t self_uid_offset;  // added to the real account: another account
    bool peer_drops_to_nobody;      // root only
    bool accepted;
  };
  const Case cases[] = {
      {"our child, our account", false, 0, false, true},
      {"a stranger under our account", true, 0, false, true},
      {"a stranger under another account", true, 1, false, false},
      {"our child (not a recipe) under another account", false, 0, true, false},
      {"a stranger under another account, as nobody", true, 0, true, false},
  };
  for (const auto& c : cases) {
    if (c.peer_drops_to_nobody && !root) continue;  // only root can change the peer's account
    // The unrelated process that plays this program: any process that is not an
    // ancestor of the peer.
    std::optional<pid_t> other;
    int other_input = -1;
    if (c.unrelated_self) {
      common::system::SpawnRequest request;
      request.argv = {"python3", "-c", "import sys; sys.stdin.read()"};
      request.search_path = true;
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      request.stdin_fd = fds[0];
      auto pid = common::system::spawn_process(request);
      ::close(fds[0]);
      ASSERT_TRUE(pid) << c.name;
      other = *pid;
      other_input = fds[1];  // closed after the run: it then ends and is reaped
    }
    ServerOptions options;
    options.processes = std::make_shared<ProcfsProcessTable>(
        "/proc", other ? std::optional<std::int32_t>(*other) : std::nullopt,
        static_cast<std::uint32_t>(::geteuid()) + c.self_uid_offset);
    Harness h(options);
    kit::Value answer;
    std::size_t requests = 0;
    auto rx = ev::GlobalChannels::subscribe(h.bus.tx).rx;
    h.run([&]() -> asio::awaitable<void> {
      auto& peer = h.peer();
      if (c.peer_drops_to_nobody) co_await peer.call(R"({"op":"setuid","uid":65534})");
      co_await peer.call(op("connect"));
      co_await peer.call(send(R"([0, "1"])"));
      answer = co_await peer.call(recv(1));
      if (c.accepted) {
        co_await peer.call(send(R"([2, {"request": "get_setup", "payload": null}])"));
        while (requests == 0) {
          auto got = co_await kt_events::broadcast::recv(rx);
          if (got && (*got)->is<ev::RxTcpSocket>()) ++requests;
        }
      }
    });
    if (other) {
      ::close(other_input);
      ::waitpid(*other, nullptr, 0);
    }
    EXPECT_EQ(h.failure, "") << c.name;
    const auto* values = answer.find("values");
    ASSERT_NE(values, nullptr) << c.name;
    EXPECT_EQ(values->as_array().size(), c.accepted ? 1u : 0u) << c.name << ": " << answer.dump();
    EXPECT_EQ(answer.find("closed")->as_bool(), !c.accepted) << c.name << ": a refused peer is disconnected";
    EXPECT_EQ(requests, c.accepted ? 1u : 0u) << c.name;
    EXPECT_EQ(h.logged("Refused registration of 127.0.0.1:"), !c.accepted) << c.name;
  }
}

// A recipe speaks for the user it was started for and for nobody else, even under this
// program's own account: another user, or a second registration that changes the user,
// is refused, logged and disconnected.
TEST(TcpServer, ARecipeRegistersOnlyAsItsOwnUser) {
  kit::log::set_filter("info");
  struct Case {
    const char* name;
    std::vector<std::string> registrations;
    bool accepted;
  };
  const Case cases[] = {
      {"its own user", {R"([0, "3"])"}, true},
      {"another user", {R"([0, "4"])"}, false},
      {"the lab", {R"([0, "L"])"}, false},
      {"its own user, then the lab", {R"([0, "3"])", R"([0, "L"])"}, false},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    options.accounts = std::make_shared<FakeAccountBook>(std::set<std::uint32_t>{3, 4});
    Harness h(options);
    std::vector<kit::Value> answers;
    std::size_t requests = 0;
    auto rx = ev::GlobalChannels::subscribe(h.bus.tx).rx;
    h.run([&]() -> asio::awaitable<void> {
      auto& peer = h.peer("3");
      co_await peer.call(op("connect"));
      for (const auto& text : c.registrations) {
        co_await peer.call(send(text));
        answers.push_back(co_await peer.call(recv(1)));
        if (answers.back().find("closed")->as_bool()) break;
      }
      if (c.accepted) {
        co_await peer.call(send(R"([2, {"request": "get_setup", "payload": null}])"));
        while (requests == 0) {
          auto got = co_await kt_events::broadcast::recv(rx);
          if (got && (*got)->is<ev::RxTcpSocket>()) ++requests;
        }
      }
    });
    EXPECT_EQ(h.failure, "") << c.name;
    ASSERT_FALSE(answers.empty()) << c.name;
    EXPECT_EQ(answers.back().find("closed")->as_bool(), !c.accepted) << c.name << ": " << answers.back().dump();
    EXPECT_EQ(requests, c.accepted ? 1u : 0u) << c.name;
    EXPECT_EQ(h.logged("Refused registration of 127.0.0.1:"), !c.accepted) << c.name;
  }
}

// The RxTcpSocket events `rx` holds now.
std::size_t requests_on(ev::Receiver& rx) {
  std::size_t n = 0;
  for (auto got = rx.try_recv(); got; got = rx.try_recv())
    if ((*got)->is<ev::RxTcpSocket>()) ++n;
  return n;
}

// A recipe acts only while its run goes on and its account stands: after the account is
// locked (or deleted), or the run is killed, the process still holding the recipe's
// connection (here a child that outlives the run) is refused on its next message and
// disconnected, and a quiet one is disconnected within the watch period. Neither is
// answered or reaches the bus again.
TEST(TcpServer, ARecipeActsOnlyWhileItsRunGoesOnAndItsAccountStands) {
  kit::log::set_filter("info");
  enum class Action { LockAccount, KillRun };
  struct Case {
    const char* name;
    Action action;
    bool speaks;  // sends a request afterwards, or stays quiet
    const char* log;
  };
  const Case cases[] = {
      {"account locked, then a request", Action::LockAccount, true, "the account of user 3 is locked or gone"},
      {"account locked, quiet", Action::LockAccount, false, "the account of user 3 is locked or gone"},
      {"run killed, then a request", Action::KillRun, true, "the run of its recipe of user 3"},
      {"run killed, quiet", Action::KillRun, false, "the run of its recipe of user 3"},
  };
  for (const auto& c : cases) {
    auto accounts = std::make_shared<FakeAccountBook>(std::set<std::uint32_t>{3});
    ServerOptions options;
    options.accounts = accounts;
    options.watch_period = 200ms;
    Harness h(options);
    auto rx = ev::GlobalChannels::subscribe(h.bus.tx).rx;
    std::size_t before = 0, after = 0;
    kit::Value registered, last;
    h.run([&]() -> asio::awaitable<void> {
      auto& peer = h.peer("3", true);
      co_await peer.call(op("connect"));
      co_await peer.call(send(R"([0, "3"])"));
      registered = co_await peer.call(recv(1));
      co_await peer.call(send(R"([1, ["recipe_status"]])"));
      co_await peer.call(recv(1));
      co_await peer.call(send(R"([2, {"request": "get_setup", "payload": null}])"));
      if (!co_await h.until([&] { return (before += requests_on(rx)) >= 1; })) co_return;
      if (c.action == Action::LockAccount) {
        accounts->set(3, false);
      } else {
        peer.kill_run();
        const auto run = peer.pid();
        if (!co_await h.until([run] {
              const auto stat = common::system::read_proc_stat(run);
              return !stat || stat->ended();
            }))
          co_return;
      }
      if (c.speaks) {
        co_await peer.call(send(R"([2, {"request": "get_setup", "payload": null}])"));
        co_await peer.call(send(R"([1, ["recipe_status"]])"));
      }
      h.bus.send(ev::TxTcpSocket{{std::nullopt, UserId::user(3), Response::RecipeStatus, "[\"recipe_status\",\"1\"]"}});
      last = co_await peer.call(recv(1));
      after = requests_on(rx);
    });
    EXPECT_EQ(h.failure, "") << c.name;
    EXPECT_EQ(registered.find("values")->as_array().size(), 1u) << c.name << ": registered while the run went on";
    EXPECT_EQ(before, 1u) << c.name << ": acted while the run went on";
    EXPECT_TRUE(last.find("values")->as_array().empty()) << c.name << ": nothing more is written: " << last.dump();
    EXPECT_TRUE(last.find("closed")->as_bool()) << c.name << ": the connection is closed";
    EXPECT_EQ(after, 0u) << c.name << ": no request reaches the bus afterwards";
    EXPECT_TRUE(std::any_of(h.logs.begin(), h.logs.end(), [&](const std::string& l) {
      return l.find(c.log) != std::string::npos;
    })) << c.name;
  }
}

// Silent local connections do not keep a recipe out: a connection that has not
// registered is let go for a newer one when the cap is reached, and closed within the
// registration timeout (2 s) in any case. A registration that comes after a flood of
// silent connections, more than the cap, is answered at once.
TEST(TcpServer, SilentConnectionsDoNotKeepARegistrationOut) {
  kit::log::set_filter("info");
  EXPECT_EQ(ServerOptions{}.register_timeout, 2s) << "a recipe registers first thing";
  constexpr int kCap = 32;
  constexpr int kSilent = kCap + 8;
  ServerOptions options;
  options.max_connections = kCap;
  Harness h(options);
  ASSERT_EQ(h.server->cap(), std::size_t{kCap});
  kit::Value answer;
  std::chrono::steady_clock::duration took{};
  bool silent_closed = false;
  h.run([&]() -> asio::awaitable<void> {
    auto& flood = h.peer();
    for (int i = 0; i < kSilent; ++i) co_await flood.call(op("connect"));
    if (!co_await h.until([&] { return h.server->connections() == std::size_t{kCap}; })) co_return;
    auto& recipe = h.peer();
    co_await recipe.call(op("connect"));
    const auto start = std::chrono::steady_clock::now();
    co_await recipe.call(send(R"([0, "L"])"));
    answer = co_await recipe.call(recv(1));
    took = std::chrono::steady_clock::now() - start;
    silent_closed = co_await h.until([&] { return h.server->connections() == 1; }, 10s);
  });
  EXPECT_EQ(h.failure, "");
  ASSERT_NE(answer.find("values"), nullptr);
  EXPECT_EQ(answer.find("values")->as_array().size(), 1u) << "registered: " << answer.dump();
  EXPECT_FALSE(answer.find("closed")->as_bool());
  EXPECT_LT(took, 1500ms) << "answered before any silent connection timed out";
  EXPECT_TRUE(silent_closed) << "the silent connections are closed after the registration timeout";
  EXPECT_TRUE(h.logged("Closing 127.0.0.1:")) << "the let-go and overdue connections are logged";
}

// One account's recipe holds at most its share of the port, registered or not: past it
// its registrations are closed, and its silent connections give way to newcomers of the
// same OS account, while another account's recipe and the lab register at once.
TEST(TcpServer, OneAccountsRecipeHoldsAtMostItsShareOfThePort) {
  kit::log::set_filter("info");
  constexpr int kCap = 24, kShare = 6, kFlood = 30;
  ServerOptions options;
  options.max_connections = kCap;
  options.max_per_user = kShare;
  options.accounts = std::make_shared<FakeAccountBook>(std::set<std::uint32_t>{3, 4});
  Harness h(options);
  ASSERT_EQ(h.server->cap(), std::size_t{kCap});
  int flooded = 0, others = 0, labs = 0;
  bool flood_capped = false;
  // Registers connection `i` of `peer` as `user`; whether it was answered and kept.
  auto registers = [](Peer& peer, int i, std::string_view user) -> asio::awaitable<bool> {
    co_await peer.call(op("connect"));
    co_await peer.call(send(fmt::format(R"([0, "{}"])", user), i));
    const auto got = co_await peer.call(recv(1, i));
    co_return !got.find("closed")->as_bool() && got.find("values")->as_array().size() == 1;
  };
  h.run([&]() -> asio::awaitable<void> {
    auto& flood = h.peer("3");
    int i = 0;
    for (; i < kFlood; ++i) flooded += co_await registers(flood, i, "3");
    for (int silent = 0; silent < kCap; ++silent, ++i) co_await flood.call(op("connect"));
    flood_capped = co_await h.until([&] { return h.server->connections() <= std::size_t{2 * kShare}; });
    auto& other = h.peer("4");
    auto& lab = h.peer();
    for (int n = 0; n < 4; ++n) {
      others += co_await registers(other, n, "4");
      labs += co_await registers(lab, n, "L");
    }
  });
  EXPECT_EQ(h.failure, "");
  EXPECT_EQ(flooded, kShare) << "one user's registrations past its share are closed";
  EXPECT_TRUE(std::any_of(h.logs.begin(), h.logs.end(), [](const std::string& l) {
    return l.ends_with(": user 3 holds 6 connections, the most one user may");
  }));
  EXPECT_TRUE(flood_capped) << "its silent connections hold at most a share besides";
  EXPECT_EQ(others, 4) << "another account's recipe registers";
  EXPECT_EQ(labs, 4) << "the lab registers";
}

// Connections are counted and capped; one beyond the cap is closed at once and the port
// takes connections again when one ends. A connection that never registers is closed
// after the registration timeout.
TEST(TcpServer, ConnectionsAreCappedAndMustRegister) {
  kit::log::set_filter("info");
  ServerOptions options;
  options.max_connections = 3;
  options.register_timeout = 500ms;
  Harness h(options);
  ASSERT_EQ(h.server->cap(), 3u);
  std::vector<kit::Value> answers;
  bool three_open = false, back_to_two = false, idle_closed = false;
  h.run([&]() -> asio::awaitable<void> {
    auto& peer = h.peer();
    for (int i = 0; i < 3; ++i) {
      co_await peer.call(op("connect"));
      co_await peer.call(send(R"([0, "L"])", i));
      answers.push_back(co_await peer.call(recv(1, i)));
    }
    three_open = co_await h.until([&] { return h.server->connections() == 3; });
    co_await peer.call(op("connect"));  // the fourth
    answers.push_back(co_await peer.call(recv(1, 3)));
    co_await peer.call(op("close", 0));
    back_to_two = co_await h.until([&] { return h.server->connections() == 2; });
    co_await peer.call(op("connect"));  // a fifth, now taken, but it never registers
    idle_closed = (co_await peer.call(recv(1, 4))).find("closed")->as_bool();
    co_await peer.call(send(R"([0, "L"])", 1));
    answers.push_back(co_await peer.call(recv(1, 1)));
  });
  EXPECT_EQ(h.failure, "");
  EXPECT_TRUE(three_open);
  ASSERT_EQ(answers.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(answers[i].find("values")->as_array().size(), 1u) << "connection " << i;
  EXPECT_TRUE(answers[3].find("closed")->as_bool()) << "the fourth is closed at once";
  EXPECT_TRUE(h.logged("Refusing connections: 3 are open")) << "logged once";
  EXPECT_EQ(std::count_if(h.logs.begin(), h.logs.end(), [](const auto& l) { return l.starts_with("Refusing"); }), 1);
  EXPECT_TRUE(back_to_two);
  EXPECT_TRUE(idle_closed) << "a connection without a user is closed after the registration timeout";
  EXPECT_TRUE(h.logged("Closing 127.0.0.1:")) << "the overdue registration is logged";
  EXPECT_EQ(answers[4].find("values")->as_array().size(), 1u) << "a registered connection outlives the timeout";
  EXPECT_FALSE(answers[4].find("closed")->as_bool());
}

}  // namespace
}  // namespace kt_bg::tcp
