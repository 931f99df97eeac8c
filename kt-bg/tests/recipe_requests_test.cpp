// Recipe processes' requests: served by DeviceHal through the recipe handler table,
// answered to the asking connection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>

#include "common/system/spawn.hpp"
#include "hal_fixture.hpp"
#include "kt_bg/tcp/server.hpp"
#include "kt_events/response.hpp"
#include "recipe_script.hpp"

namespace kt_bg::test {
namespace {

// Passes request texts to the running HAL as RxTcpSocket events and compares the TxTcpSocket
// events that come back; the last test puts a real TCP server and a python3 process in front of
// the same path. Each test calls start(), sends its events, lets the loop settle and then drains
// what was emitted. A drain whose result is ignored throws away the events of the setup, so that
// the next one holds the answer alone. Some tests also read the device list, to see that an answer
// agrees with the state behind it.
const ev::SocketAddr kClient{"127.0.0.1", 40123};

using RecipeRequestTest = HalFixture;

TEST_F(RecipeRequestTest, EveryRequestGetsItsAnswerOrNothing) {
  start();
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> want;  // the TxTcpSocket texts, in order
    const char* log = nullptr;      // a line logged at error level
  };
  // Each answer is a JSON array of a name and a text. A request that is refused, unknown or finds
  // no device still gets an "ack" under its own name, and one that does not parse gets it under an
  // empty name. A payload of the wrong form and a foreign pid get no answer at all, which an empty
  // `want` stands for.
  const Case cases[] = {
      {"trimmed", " \t{\"request\":\"get_setup\",\"payload\":null}\n",
       {R"(["get_setup","{\"connections\":{},\"containers\":{},\"devices\":{}}"])"}},
      {"unparseable", "{not json", {R"(["","ack"])"}, "DeviceHal: GlobalEvent::RxTcpSocket error for msg"},
      {"no request name", R"({"request":"no_such_request","payload":null})", {R"(["no_such_request","ack"])"},
       "InvalidAction(\"no_such_request\")"},
      {"not served for recipes", R"({"request":"delete_devices","payload":{"ids":[1]}})", {R"(["delete_devices","ack"])"}},
      {"run control names", R"({"request":"run_recipe","payload":null})", {R"(["run_recipe","ack"])"}},
      {"a payload of the wrong form", R"({"request":"get_device","payload":"x"})", {}, "Json("},
      {"a missing device", R"({"request":"get_device","payload":{"device_id":9}})", {R"(["get_device","ack"])"}},
      {"a process that is not the recipe's", R"({"request":"register_process","payload":{"pid":1}})", {},
       "process 1 may not register for user"},
  };
  for (const auto& c : cases) {
    // Drops what start() or the case before left behind, so that `got` holds this case's answers
    // alone.
    drain();
    send(ev::RxTcpSocket{{kClient, kUser, c.data}});
    settle();
    std::vector<std::string> got;
    for (const auto* tx : of<ev::TxTcpSocket>(drain())) {
      EXPECT_EQ(tx->value.client_address, kClient) << c.name;
      EXPECT_EQ(tx->value.user_id, kUser) << c.name;
      EXPECT_EQ(tx->value.response, std::nullopt) << c.name << ": every connection takes it";
      got.push_back(tx->value.payload);
    }
    // Compares the whole list, so an answer too many fails as well as a missing one.
    EXPECT_EQ(got, c.want) << c.name;
    if (c.log) {
      EXPECT_EQ(logs.level_of(c.log), kit::log::Level::Error) << c.name << "\n" << logs.all();
    }
  }
  EXPECT_EQ(devices(kUser).len(), 0u) << "the unserved delete changed nothing";
}

// The ack and the new device are both there after one settle. The payload carries no id; the first
// device of this user's empty list gets 1.
TEST_F(RecipeRequestTest, AddDeviceIsInTheListWhenTheAckGoesOut) {
  start();
  send(ev::RxTcpSocket{{kClient, kUser,
                        R"({"request":"add_device","payload":{"device_type":"pinch_valve","size":1,"kind":0,"name":null,"interface":0}})"}});
  settle();
  auto tx = of<ev::TxTcpSocket>(drain());
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_EQ(tx[0]->value.payload, R"(["add_device","ack"])");
  EXPECT_TRUE(devices(kUser).contains(1));
}

// No controller 4 exists, so the list of deleted ids comes back empty, yet both messages still go
// out: first the one that carries a Response, then the plain ack without one.
TEST_F(RecipeRequestTest, PidFromARecipeSendsTheResponseThenTheAck) {
  start();
  send(ev::AddDevice{add_message(kUser, 1, "pinch_valve", common::interface::Interface::Sim)});
  settle();
  drain();
  send(ev::RxTcpSocket{{kClient, kUser, R"({"request":"delete_pid_controllers","payload":{"ids":[4],"all":null}})"}});
  settle();
  std::vector<std::pair<std::optional<kt_events::response::Response>, std::string>> got;
  for (const auto* tx : of<ev::TxTcpSocket>(drain())) got.emplace_back(tx->value.response, tx->value.payload);
  // The first text is encoded twice: the array's second element decodes to a JSON string, and that
  // string decodes to {"ids":[]}. The get_setup answer above has one such level less.
  const decltype(got) want = {{kt_events::response::Response::DeletedPidControllers,
                               R"(["deleted_pid_controllers","\"{\\\"ids\\\":[]}\""])"},
                              {std::nullopt, R"(["delete_pid_controllers","ack"])"}};
  EXPECT_EQ(got, want);
}

// One action gives two events: the ack on the TCP side and the device itself on the web socket
// side. Both must be there once the loop has settled.
TEST_F(RecipeRequestTest, DeviceActionPushesTheDeviceFromADetachedTask) {
  start();
  send(ev::AddDevice{add_message(kUser, 2, "peristaltic_pump", common::interface::Interface::Sim)});
  settle();
  drain();
  send(ev::RxTcpSocket{{kClient, kUser, R"({"request":"device_action","payload":{"device_id":2,"action":2,"record":false,"command":null}})"}});
  settle();
  // Kept in a variable because two filters look through the same batch; a second drain would not
  // return these events again.
  auto events = drain();
  auto tcp = of<ev::TxTcpSocket>(events);
  ASSERT_EQ(tcp.size(), 1u);
  EXPECT_EQ(tcp[0]->value.payload, R"(["device_action","ack"])");
  auto ws = of<ev::TxWebSocket>(events);
  ASSERT_EQ(ws.size(), 1u);
  // rfind from position 0 tests for a prefix; the device's own fields after it are not compared.
  EXPECT_EQ(ws[0]->value.payload.rfind(R"(["get_device","{\"device\":{)", 0), 0u) << ws[0]->value.payload;
}

// ---- a real recipe process on loopback -------------------------------------------------------

// Registers as user 7, adds a simulated pump, reads it back, then the three ways a
// request gets an acknowledgement or nothing; prints one JSON line with its findings,
// then "ready", and waits for the server to close.
const std::string kRecipe = testing::recipe_script(R"PY(
import json, socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
s.settimeout(20)
)PY",
                                                       R"PY(
def ask(name, payload):
    s.sendall(json.dumps([2, {"request": name, "payload": payload}]).encode())
    return reply()
out = {}
s.sendall(b'[0, "7"]')
out["registered"] = reply()[0]
out["add"] = ask("add_device", {"device_type": "peristaltic_pump", "size": 1, "kind": 0, "name": "feed", "interface": 0})
got = ask("get_device", {"device_id": 1})
device = json.loads(got[1])["device"]
out["get"] = [got[0], device["type"], device["base"]["name"]]
out["missing"] = ask("get_device", {"device_id": 9})
out["unknown"] = ask("no_such_request", None)
s.sendall(json.dumps([2, {"request": "get_device", "payload": "bad"}]).encode())
out["after_bad"] = ask("get_device_live", {"device_id": 1})[0]
print(json.dumps(out), flush=True)
print("ready", flush=True)
rest = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    rest += chunk
print(json.dumps({"extra": rest.decode()}), flush=True)
)PY");

// The order matters: the listener is bound first, since the script needs the port on its command
// line, and only then do the server, the HAL and the process start. The script's "ready" line
// shuts the loop down, which closes its connection and lets it print its last line.
TEST_F(RecipeRequestTest, ARealRecipeProcessAddsAndReadsADevice) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  // Empty until the coroutine has run; after that it holds either the acceptor or the bind error,
  // so the check below tests both layers.
  std::optional<std::expected<asio::ip::tcp::acceptor, common::io::Error>> listener;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { listener = co_await tcp::bind_listener("127.0.0.1:0"); },
                 asio::detached);
  settle();
  ASSERT_TRUE(listener && *listener) << "the listener binds";
  tcp::Server server(std::move(**listener), state->channels().tx, "v0.0.8");
  const auto port = server.local_endpoint().port();
  asio::co_spawn(io, server.run(), asio::detached);
  start();

  // The reader ends at end of file, which comes only when no write end is open any more; that is
  // why this process closes its own copy right after the spawn.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  common::system::SpawnRequest request;
  request.argv = {"python3", "-c", kRecipe, std::to_string(port)};
  request.search_path = true;
  request.stdout_fd = fds[1];
  auto pid = common::system::spawn_process(request);
  ::close(fds[1]);
  ASSERT_TRUE(pid) << "python3 starts";

  std::vector<std::string> lines;
  std::string failure;
  auto reader = [&]() -> asio::awaitable<void> {
    // Takes over fds[0] and closes it when the coroutine ends.
    asio::posix::stream_descriptor out(io, fds[0]);
    asio::streambuf buffer;
    for (;;) {
      boost::system::error_code ec;
      // With redirect_error the end of file arrives in `ec` and ends the reader quietly instead of
      // being thrown.
      const auto n = co_await asio::async_read_until(out, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // `n` counts the line feed, hence the - 1. The read may have fetched more than one line;
      // consume(n) leaves the rest for the next round.
      std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n - 1);
      buffer.consume(n);
      lines.push_back(line);
      if (line == "ready") state->channels().send(ev::Shutdown{});
    }
  };
  auto strand = asio::make_strand(io);
  asio::steady_timer deadline(strand, std::chrono::seconds(30));
  asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
    // Whichever side finishes first cancels the other: index 0 is the reader at end of file, index
    // 1 the deadline. In the second case the process is killed and the loop shut down, so that
    // neither run() nor waitpid() waits forever.
    auto r = co_await (reader() || deadline.async_wait(asio::use_awaitable));
    if (r.index() == 1) {
      failure = "deadline passed";
      ::kill(*pid, SIGKILL);
      state->channels().send(ev::Shutdown{});
    }
  }, asio::detached);
  kt_events::testing::run(io);
  ended = true;  // the loop ended on the Shutdown above
  int status = 0;
  ::waitpid(*pid, &status, 0);

  EXPECT_EQ(failure, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the client ran to its end";
  ASSERT_EQ(lines.size(), 3u) << logs.all();
  // Both sides are parsed and dumped again, so the spaces that Python's json.dumps puts after
  // colons and commas do not count. Had the bad payload been answered, "after_bad" would hold that
  // reply's name, as the script reads replies in order.
  EXPECT_EQ(json(lines[0]).dump(),
            json(R"({"registered":"registered_user","add":["add_device","ack"],"get":["get_device","peristaltic_pump","feed"],)"
                 R"("missing":["get_device","ack"],"unknown":["no_such_request","ack"],"after_bad":"get_device_live"})")
                .dump());
  EXPECT_EQ(lines[2], R"({"extra": ""})") << "the bad payload got no reply";
  EXPECT_EQ(logs.level_of("DeviceHal: GlobalEvent::RxTcpSocket error for msg"), kit::log::Level::Error);
  EXPECT_TRUE(devices(kUser).contains(1));
}

}  // namespace
}  // namespace kt_bg::test
