// One recipe run from end to end: a python3 recipe started by queue_recipe talks to the
// real recipe port on 127.0.0.1, a browser pauses, runs, e-stops and kills it, the audit
// events land in a real SQLite file, and the recipe monitor records the end of a run.
//
// The recipe requests are served here by a small dispatcher over the same handlers the
// device service serves them with (its name table is built beside it): the run-control
// handlers themselves, and plain stand-ins for "get_setup" and the prompt requests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/testing/eventually.hpp"
#include "kit/testing/log_capture.hpp"
#include "kit/testing/text.hpp"
#include "kit/testing/temp_dir.hpp"
#include "common/testing/process.hpp"
#include "common/testing/rerun.hpp"
#include "common/system/confine.hpp"
#include "common/system/settings/recipe.hpp"
#include "common/system/spawn.hpp"
#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kt_app_lib/handlers/recipe.hpp"
#include "kt_app_lib/handlers/table.hpp"
#include "kt_app_lib/jobs/queue.hpp"
#include "kt_app_lib/setup.hpp"
#include "kt_bg/bg/worker.hpp"
#include "kt_bg/tcp/server.hpp"
#include "kt_db/bootstrap.hpp"
#include "kt_events/broadcast_asio.hpp"
#include "kt_events/response.hpp"
#include "kt_events/testing/io_threads.hpp"
#include "recipe_script.hpp"

namespace kt_bg {
namespace {

namespace asio = boost::asio;
namespace ev = kt_events::events;
namespace stdfs = std::filesystem;
using common::user::UserId;
using kt_app_lib::handlers::HandlerMessage;
using kt_app_lib::handlers::HandlerResponse;
using kt_types::recipe::RecipeStatus;
using namespace std::chrono_literals;

// The recipe: registers, reads its setup, sets and reads a prompt, tries to register a
// process that does not hold its connection, reports its status, then prints every
// notice it is sent.
const std::string kRecipe = testing::recipe_script(R"PY(
import json, os, socket
s = socket.create_connection((os.environ["KT_TCP_ADDRESS"], int(os.environ["KT_TCP_PORT"])))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
)PY",
                                                       R"PY(
def send(command):
    s.sendall(json.dumps(command).encode())
def request(name, payload):
    send([2, {"request": name, "payload": payload}])
    return reply()
def say(step, value):
    print(json.dumps({"step": step, "value": value}), flush=True)
send([0, os.environ["KT_USER_ID"]]); reply()
send([1, ["recipe_status"]]); reply()
say("register", request("register_process", {"pid": os.getpid()}))
say("setup", request("get_setup", None))
say("set_prompt", request("set_recipe_prompt", {"prompt": {"message": "ready?", "start_time": 1}}))
say("prompt", request("get_recipe_prompt", None))
send([2, {"request": "register_process", "payload": {"pid": os.getppid()}}])
say("update", request("update_process", {"status": "running"}))
while True:
    say("notice", reply())
)PY");

// A run that reports itself running and ends.
constexpr const char* kShortRecipe = R"PY(
import json, os, socket
s = socket.create_connection((os.environ["KT_TCP_ADDRESS"], int(os.environ["KT_TCP_PORT"])))
s.sendall(json.dumps([0, os.environ["KT_USER_ID"]]).encode())
s.sendall(json.dumps([2, {"request": "update_process", "payload": {"status": "running"}}]).encode())
buf = b""
while b"update_process" not in buf:
    chunk = s.recv(65536)
    if not chunk:
        break
    buf += chunk
print("done", flush=True)
)PY";

using TempRoot = kit::testing::TempDir;

// The settings of a program under `root` that runs recipes with python3 and serves its
// recipe port at `port` on 127.0.0.1 (1: a port nobody listens on).
common::system::SystemSettings settings_under(const stdfs::path& root, std::uint16_t port = 1) {
  auto settings = common::system::SystemSettings::defaults();
  settings.root = root.string();
  settings.settings.recipe.python_path = "/usr/bin/python3";
  settings.servers.tcp = {"127.0.0.1", port};
  return settings;
}

std::string read_text(const stdfs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using kit::testing::eventually;
using common::testing::process_state;

using Handler = std::function<std::expected<HandlerResponse, kt_app_lib::error::Error>(HandlerMessage)>;

HandlerResponse reply(std::string text) {
  HandlerResponse r;
  r.reply = std::move(text);
  return r;
}

// What the device service answers these recipe requests with.
std::map<std::string, Handler> recipe_table() {
  namespace h = kt_app_lib::handlers;
  using kt_events::response::reply_text;
  const auto& served = h::recipe_handlers();
  return {
      {"register_process", h::handle_register_process},
      {"set_recipe_input", served.at("set_recipe_input")},
      {"get_recipe_input", served.at("get_recipe_input")},
      {"get_recipe_input_value", served.at("get_recipe_input_value")},
      {"update_process", h::handle_update_process_status},
      {"pause_recipe", h::handle_pause_recipe},
      {"get_setup",
       [](HandlerMessage m) -> std::expected<HandlerResponse, kt_app_lib::error::Error> {
         return reply(reply_text("get_setup", kt_app_lib::setup::SetupSmall(m.state->setup(m.user_id)).to_json()));
       }},
      {"set_recipe_prompt",
       [](HandlerMessage m) -> std::expected<HandlerResponse, kt_app_lib::error::Error> {
         auto prompt = kit::from_value<kt_types::recipe::SetRecipePromptMessage>(m.request.payload);
         if (!prompt) return std::unexpected(kt_app_lib::error::Error(std::move(prompt.error())));
         m.state->setup(m.user_id).recipe().set_prompt(prompt->prompt);
         return HandlerResponse{};
       }},
      {"get_recipe_prompt",
       [](HandlerMessage m) -> std::expected<HandlerResponse, kt_app_lib::error::Error> {
         auto prompt = m.state->setup(m.user_id).recipe().get_prompt();
         if (!prompt) return HandlerResponse{};
         return reply(reply_text("get_recipe_prompt", R"({"prompt":)" + kit::to_json(*prompt) + "}"));
       }},
  };
}

// Serves the recipe requests of the bus on a strand of `io` with recipe_table() until the
// bus says Shutdown; a handler's error gets no reply and is told to `refused`.
void serve_recipe_requests(asio::io_context& io, const kt_app_lib::AppState& state, ev::SocketAddr port,
                           std::function<void(std::string)> refused) {
  asio::co_spawn(asio::make_strand(io), [state, port, refused = std::move(refused), rx = state->channels().rx,
                                         table = recipe_table()]() mutable -> asio::awaitable<void> {
    for (;;) {
      auto got = co_await kt_events::broadcast::recv(rx);
      if (!got) continue;
      if ((*got)->get_if<ev::Shutdown>() != nullptr) co_return;
      const auto* rx_msg = (*got)->get_if<ev::RxTcpSocket>();
      if (rx_msg == nullptr) continue;
      const auto& m = rx_msg->value;
      auto request = kt_events::request::RequestMessage::from_json_or_default(m.data);
      auto handler = table.find(request.request);
      if (handler == table.end()) continue;
      const auto name = request.request;
      auto r = handler->second(HandlerMessage{m.user_id, std::nullopt, std::move(request),
                                              kt_app_lib::handlers::RecipeProcess{m.client_address, port}, state});
      if (!r) {
        refused(name + ": " + r.error().to_string());
        continue;
      }
      state->channels().tx.send(ev::TxTcpSocket{
          {m.client_address, m.user_id, std::nullopt, r->reply.value_or(kt_events::response::ack(name))}});
    }
  }, asio::detached);
}

// The recipe side of a program on 127.0.0.1: settings under a fresh root that start
// recipes at once, a real database with the accounts ann (3) and kim (7), the app state,
// the recipe port trusting that database, and recipe_table()'s dispatcher, run on a
// thread of their own until stop().
class PortRig {
 public:
  explicit PortRig(tcp::ServerOptions options = {}) {
    std::optional<std::expected<asio::ip::tcp::acceptor, common::io::Error>> listener;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { listener = co_await tcp::bind_listener("127.0.0.1:0"); },
                   asio::detached);
    io_.run();
    io_.restart();
    if (!listener || !*listener) return;
    settings = settings_under(root, (**listener).local_endpoint().port());
    settings.settings.recipe.pause_on_queue = false;
    if (!kt_db::maybe_create_database(settings.database_path())) return;
    {
      SQLite::Database db(settings.database_path().string(), SQLite::OPEN_READWRITE);
      db.exec("INSERT INTO user (id, username, role, locked) VALUES (3, 'ann', 1, 0)");  // a browser's account
      db.exec("INSERT INTO user (id, username, role, locked) VALUES (7, 'kim', 1, 0)");  // the recipe's user
    }
    state = kt_app_lib::new_app_state(settings, 4096);
    options.accounts = std::make_shared<tcp::DatabaseAccountBook>(settings.database_path());
    server_.emplace(std::move(**listener), state->channels().tx, "v0.0.8", options);
    asio::co_spawn(io_, server_->run(), asio::detached);
    serve_recipe_requests(io_, state, tcp::to_socket_addr(server_->local_endpoint()), [this](std::string refusal) {
      std::lock_guard lock(refused_mutex_);
      refused_.push_back(std::move(refusal));
    });
    runtime_ = std::thread([this] { kt_events::testing::run(io_); });
  }
  ~PortRig() {
    stop();
    if (state) state->shutdown();
  }
  PortRig(const PortRig&) = delete;
  PortRig& operator=(const PortRig&) = delete;

  // Whether the port listens on a made database; nothing runs when not.
  bool ready() const { return runtime_.joinable(); }
  // Ends the port and the dispatcher; the state stays until the rig is dropped.
  void stop() {
    if (!runtime_.joinable()) return;
    state->channels().tx.send(ev::Shutdown{});
    runtime_.join();
  }
  // The requests a handler refused so far, each "<request>: <error>".
  std::vector<std::string> refused() const {
    std::lock_guard lock(refused_mutex_);
    return refused_;
  }

  const TempRoot root;
  common::system::SystemSettings settings = common::system::SystemSettings::defaults();
  kt_app_lib::AppState state;

 private:
  asio::io_context io_;
  std::optional<tcp::Server> server_;
  mutable std::mutex refused_mutex_;
  std::vector<std::string> refused_;
  std::thread runtime_;
};

struct Step {
  std::string step;
  kit::Value value;
};

// The recipe's printed steps so far.
std::vector<Step> steps_of(const stdfs::path& stdout_file) {
  std::ifstream in(stdout_file);
  std::vector<Step> out;
  for (std::string line; std::getline(in, line);) {
    auto v = kit::parse_json(line);
    if (!v || !v->is_object()) continue;  // a line still being written
    out.push_back({v->find("step")->as_string(), *v->find("value")});
  }
  return out;
}

std::size_t count_of(const std::vector<Step>& steps, std::string_view step) {
  return static_cast<std::size_t>(std::count_if(steps.begin(), steps.end(), [&](const Step& s) { return s.step == step; }));
}

TEST(RecipeEndToEnd, ABrowserControlsARealRecipeProcess) {
  const kit::testing::LogCapture log;
  PortRig rig;
  ASSERT_TRUE(rig.ready());
  const auto& settings = rig.settings;
  const auto& state = rig.state;
  kt_app_lib::jobs::JobQueue jobs([&] { return kt_app_lib::db::Connection::connect(settings.database_url()); });
  const UserId user = UserId::user(7);
  const std::optional<UserId> account = UserId::user(3);

  const auto stdout_file = settings.user_recipe_stdout_file(user.to_string());
  const auto queue_events = [&](HandlerResponse& r) { ASSERT_TRUE(r.queue_log_events(jobs.handle())); };
  const auto browser = [&](std::string name, std::string_view payload) {
    auto p = kit::parse_json(payload);
    return HandlerMessage{user, account, {std::move(name), p ? *p : kit::Value()}, kt_app_lib::handlers::Browser{}, state};
  };
  const auto recipe = state->setup(user).recipe();
  recipe.set_name("e2e");

  // Queue: the recipe starts, registers and reads its setup and prompt.
  auto queued = state->queue_recipe(account, user, kRecipe);
  ASSERT_TRUE(queued) << queued.error().debug();
  queue_events(*queued);
  const auto pid = *recipe.get_pid();
  ASSERT_TRUE(eventually([&] { return count_of(steps_of(stdout_file), "update") == 1; }))
      << "the recipe's conversation; stderr: " << read_text(settings.user_recipe_stderr_file(user.to_string()));
  auto steps = steps_of(stdout_file);
  ASSERT_GE(steps.size(), 5u);
  EXPECT_EQ(steps[0].value.dump(), R"(["register_process","ack"])");
  EXPECT_EQ(steps[1].value.as_array().at(0).as_string(), "get_setup");
  EXPECT_EQ(steps[1].value.as_array().at(1).as_string(), R"({"connections":{},"containers":{},"devices":{}})");
  EXPECT_EQ(steps[2].value.dump(), R"(["set_recipe_prompt","ack"])");
  EXPECT_NE(steps[3].value.as_array().at(1).as_string().find(R"("message":"ready?")"), std::string::npos);
  EXPECT_EQ(steps[4].value.dump(), R"(["update_process","ack"])");
  EXPECT_EQ(recipe.get_pid(), pid) << "the foreign registration changed nothing";
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Running);
  const auto refused = rig.refused();
  ASSERT_EQ(refused.size(), 1u) << "the parent's pid is refused";
  EXPECT_NE(refused[0].find("may not register"), std::string::npos) << refused[0];

  // Pause, then run: the recipe hears both once it runs again.
  auto paused = kt_app_lib::handlers::handle_pause_recipe(browser("pause_recipe", "null"));
  ASSERT_TRUE(paused);
  queue_events(*paused);
  EXPECT_TRUE(eventually([&] { return process_state(pid) == 'T'; })) << "stopped";
  auto ran = kt_app_lib::handlers::handle_run_recipe(browser("run_recipe", "{}"));
  ASSERT_TRUE(ran);
  queue_events(*ran);
  ASSERT_TRUE(eventually([&] { return count_of(steps_of(stdout_file), "notice") == 2; }));

  // E-stop; a run without force only asks; the forced one resumes.
  auto estopped = kt_app_lib::handlers::handle_estop_recipe(browser("estop_recipe", "null"));
  ASSERT_TRUE(estopped);
  queue_events(*estopped);
  EXPECT_TRUE(eventually([&] { return process_state(pid) == 'T'; }));
  auto asked = kt_app_lib::handlers::handle_run_recipe(browser("run_recipe", "{}"));
  ASSERT_TRUE(asked);
  EXPECT_TRUE(asked->events.empty());
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Estopped) << "nothing resumed without force";
  auto forced = kt_app_lib::handlers::handle_run_recipe(browser("run_recipe", R"({"force":true})"));
  ASSERT_TRUE(forced);
  queue_events(*forced);
  ASSERT_TRUE(eventually([&] { return count_of(steps_of(stdout_file), "notice") == 4; }));
  steps = steps_of(stdout_file);
  std::vector<std::string> notices;
  for (const auto& s : steps)
    if (s.step == "notice") notices.push_back(s.value.dump());
  EXPECT_EQ(notices, (std::vector<std::string>{R"(["recipe_status","\"pause_recipe\""])",
                                               R"(["recipe_status","\"run_recipe\""])",
                                               R"(["recipe_status","\"estop_recipe\""])",
                                               R"(["recipe_status","\"run_recipe\""])"}));

  // Kill.
  auto killed = kt_app_lib::handlers::handle_kill_recipe(browser("kill_recipe", "null"));
  ASSERT_TRUE(killed);
  queue_events(*killed);
  EXPECT_TRUE(eventually([&] {
    recipe.reap_children();
    return !process_state(pid).has_value();
  })) << "killed";
  EXPECT_TRUE(kt_bg::bg::monitor_recipes(*state).empty()) << "a killed run is no completion";
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Killed);

  // A run that ends by itself: the monitor records it.
  auto short_run = state->queue_recipe(account, user, kShortRecipe);
  ASSERT_TRUE(short_run);
  queue_events(*short_run);
  const auto short_pid = *recipe.get_pid();
  std::vector<kt_app_lib::db::log_event::LogEvent> ended;
  ASSERT_TRUE(eventually([&] {
    ended = kt_bg::bg::monitor_recipes(*state);
    return !ended.empty();
  }));
  HandlerResponse monitor;
  for (auto& e : ended) monitor.events.push_back(std::move(e));
  queue_events(monitor);

  rig.stop();
  jobs.wait_idle();

  SQLite::Database db(settings.database_path().string(), SQLite::OPEN_READONLY, 5000);
  SQLite::Statement rows(db, "SELECT event, detail, user_id FROM log_event WHERE event LIKE '%recipe%' ORDER BY id");
  std::vector<std::string> audit;
  while (rows.executeStep())
    audit.push_back(rows.getColumn(0).getString() + " | " + rows.getColumn(1).getString() + " | " +
                    (rows.getColumn(2).isNull() ? "-" : std::to_string(rows.getColumn(2).getInt())));
  const auto p = std::to_string(pid), sp = std::to_string(short_pid);
  EXPECT_EQ(audit, (std::vector<std::string>{
                       "queued recipe | queued recipe 'e2e' in sim mode | 3",
                       "started recipe | started recipe from queued state in sim mode with PID " + p + " | 3",
                       "paused recipe | paused recipe in sim mode with PID " + p + " | 3",
                       "resumed recipe | resumed recipe in sim mode with PID " + p + " from the paused state | 3",
                       "estopped recipe | estopped recipe in sim mode with PID " + p + " | 3",
                       "resumed recipe | resumed recipe in sim mode with PID " + p + " from the estopped state | 3",
                       "killed recipe | killed recipe in sim mode with PID " + p + " | 3",
                       "queued recipe | queued recipe 'e2e' in sim mode | 3",
                       "started recipe | started recipe from queued state in sim mode with PID " + sp + " | 3",
                       "recipe completed | recipe with PID " + sp + " completed in sim mode | -",
                   }));
}

// A recipe that leaves a process behind: it registers, then a child of it that left its
// session keeps asking for the setup on the recipe's connection, while the recipe
// itself only sleeps.
const std::string kLeavesAChild = testing::recipe_script(R"PY(
import json, os, socket, time
s = socket.create_connection((os.environ["KT_TCP_ADDRESS"], int(os.environ["KT_TCP_PORT"])))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
)PY",
                                                         R"PY(
def say(step, value):
    print(json.dumps({"step": step, "value": value}), flush=True)
s.sendall(json.dumps([0, os.environ["KT_USER_ID"]]).encode()); reply()
if os.fork() == 0:
    os.setsid()
    say("child", os.getpid())
    while True:
        s.sendall(json.dumps([2, {"request": "get_setup", "payload": None}]).encode())
        say("survivor", reply())
        time.sleep(0.05)
while True:
    time.sleep(1)
)PY");

// Played by a program running as root and by an unprivileged one, under Landlock and
// under the namespace fallback (forced as on a kernel without Landlock).
class ByEachProgram : public ::testing::TestWithParam<common::testing::Player> {};

INSTANTIATE_TEST_SUITE_P(RecipeEndToEnd, ByEachProgram, common::testing::every_player(), common::testing::player_name);

// A recipe acts on the port only while its run goes on and its account stands: a real
// recipe's child that keeps its connection is cut off when the administrator locks the
// account or deletes it (a write to the real database), or when the run is killed. In a
// PID namespace of the run the kill ends the child with it; without one the child lives
// on and the port closes its connection.
TEST_P(ByEachProgram, ALeftChildIsCutOffWhenTheAccountIsLockedOrTheRunKilled) {
  if (common::testing::played_elsewhere(GetParam())) return;
  enum class Action { LockAccount, DeleteAccount, KillRun };
  struct Case {
    const char* name;
    Action action;
    const char* log;
  };
  const Case cases[] = {
      {"the account is locked", Action::LockAccount, "the account of user 7 is locked or gone"},
      {"the account is deleted", Action::DeleteAccount, "the account of user 7 is locked or gone"},
      {"the run is killed", Action::KillRun, "the run of its recipe of user 7"},
  };
  for (const auto& c : cases) {
    const kit::testing::LogCapture log;
    tcp::ServerOptions port_options;
    port_options.watch_period = 200ms;
    PortRig rig(port_options);
    ASSERT_TRUE(rig.ready()) << c.name;
    const auto& settings = rig.settings;
    const auto& state = rig.state;
    const UserId user = UserId::user(7);

    const auto stdout_file = settings.user_recipe_stdout_file(user.to_string());
    const auto stderr_file = settings.user_recipe_stderr_file(user.to_string());
    auto queued = state->queue_recipe(std::nullopt, user, kLeavesAChild);
    ASSERT_TRUE(queued) << c.name << ": " << queued.error().debug();
    const auto recipe_pid = static_cast<pid_t>(*state->setup(user).recipe().get_pid());
    EXPECT_TRUE(eventually([&] { return count_of(steps_of(stdout_file), "survivor") >= 2; }))
        << c.name << ": the child acts while the run goes on";
    // The child as this program numbers it (in a run of its own it sees the run's numbers).
    const bool own_namespace = common::system::recipe_confinement_policy()->pid_namespace;
    std::optional<pid_t> child;
    for (const auto& s : steps_of(stdout_file)) {
      if (s.step != "child") continue;
      if (!s.value.is_number()) continue;
      const auto seen = static_cast<pid_t>(s.value.kind() == kit::Value::Kind::UInt ? s.value.as_uint() : s.value.as_int());
      child = own_namespace ? common::system::outer_pid(recipe_pid, seen) : std::optional<pid_t>(seen);
    }
    EXPECT_TRUE(child) << c.name << ": the child names itself; output: " << read_text(stdout_file);
    if (c.action != Action::KillRun) {
      // As the users route writes it: through a connection of the data layer, which moves
      // the count that account checks are kept against.
      auto conn = kt_app_lib::db::Connection::open(settings.database_path());
      ASSERT_TRUE(conn) << c.name;
      conn->statement(c.action == Action::LockAccount ? "UPDATE user SET locked = 1 WHERE id = 7"
                                                      : "DELETE FROM user WHERE id = 7")
          ->exec();
    } else {
      state->kill_recipe(std::nullopt, user);
    }
    if (c.action == Action::KillRun && own_namespace) {
      // Gone with its run: killed before it could see anything closed.
      EXPECT_TRUE(child && eventually([&] {
        state->setup(user).recipe().reap_children();
        return !process_state(*child).has_value();
      })) << c.name << ": the detached child ends with its run";
    } else {
      EXPECT_TRUE(eventually([&] { return read_text(stderr_file).find("closed") != std::string::npos; }))
          << c.name << ": the child sees its connection closed; stderr: " << read_text(stderr_file);
      EXPECT_TRUE(log.said(c.log)) << c.name;
    }
    const auto answered = count_of(steps_of(stdout_file), "survivor");
    state->kill_recipe(std::nullopt, user);
    rig.stop();
    EXPECT_EQ(count_of(steps_of(stdout_file), "survivor"), answered) << c.name << ": no answer after the cut";
  }
}

// A recipe that floods the port: it registers 100 connections as its user and opens 40
// more that never register, keeps them all, says how many registrations were answered,
// and waits for the test to let it end (a file in its log folder).
const char* const kFloodsThePort = R"PY(
import json, os, socket, time
address = (os.environ["KT_TCP_ADDRESS"], int(os.environ["KT_TCP_PORT"]))
kept, registered = [], 0
for _ in range(100):
    c = socket.create_connection(address)
    c.settimeout(10)
    c.sendall(json.dumps([0, os.environ["KT_USER_ID"]]).encode())
    try:
        registered += bool(c.recv(65536))
    except OSError:
        pass
    kept.append(c)
for _ in range(40):
    kept.append(socket.create_connection(address))
print(json.dumps({"step": "registered", "value": registered}), flush=True)
end = os.path.join(os.environ["KT_LOG_PATH"], "end")
while not os.path.exists(end):
    time.sleep(0.05)
)PY";

// Another account's recipe: registers four connections and says how many were answered.
const char* const kRegistersFour = R"PY(
import json, os, socket
kept, registered = [], 0
for _ in range(4):
    c = socket.create_connection((os.environ["KT_TCP_ADDRESS"], int(os.environ["KT_TCP_PORT"])))
    c.settimeout(10)
    c.sendall(json.dumps([0, os.environ["KT_USER_ID"]]).encode())
    registered += bool(c.recv(65536))
    kept.append(c)
print(json.dumps({"step": "registered", "value": registered}), flush=True)
)PY";

// Whether a connection from this program registered as the lab is answered.
bool lab_registers(std::uint16_t port, std::vector<int>& kept) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  kept.push_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  const std::string_view text = R"([0, "L"])";
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
  char reply[256];
  const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
  return n > 0 && std::string_view(reply, static_cast<std::size_t>(n)).find("registered_user") != std::string_view::npos;
}

// One account's recipe holds at most its share of the port's 256 places: of its 100
// registrations 32 are answered, and with those and 40 silent connections held, another
// account's recipe and the lab still register at once.
TEST_P(ByEachProgram, OneAccountsRecipeHoldsAtMostItsShareOfThePort) {
  if (common::testing::played_elsewhere(GetParam())) return;
  const kit::testing::LogCapture log;
  PortRig rig;
  ASSERT_TRUE(rig.ready());
  const auto& settings = rig.settings;
  const auto& state = rig.state;
  const UserId flooder = UserId::user(7), other = UserId::user(3);
  const auto flood_out = settings.user_recipe_stdout_file(flooder.to_string());
  ASSERT_TRUE(state->queue_recipe(std::nullopt, flooder, kFloodsThePort));
  EXPECT_TRUE(eventually([&] { return count_of(steps_of(flood_out), "registered") == 1; }))
      << read_text(flood_out) << read_text(settings.user_recipe_stderr_file(flooder.to_string()));
  const auto flood_steps = steps_of(flood_out);
  ASSERT_FALSE(flood_steps.empty());
  EXPECT_EQ(flood_steps.front().value.dump(), "32") << "one user's registrations past its share are closed";
  EXPECT_TRUE(log.said("user 7 holds 32 connections, the most one user may"));

  const auto other_out = settings.user_recipe_stdout_file(other.to_string());
  ASSERT_TRUE(state->queue_recipe(std::nullopt, other, kRegistersFour));
  EXPECT_TRUE(eventually([&] { return count_of(steps_of(other_out), "registered") == 1; }))
      << read_text(other_out) << read_text(settings.user_recipe_stderr_file(other.to_string()));
  const auto other_steps = steps_of(other_out);
  EXPECT_TRUE(!other_steps.empty() && other_steps.front().value.dump() == "4") << read_text(other_out);
  std::vector<int> kept;
  int labs = 0;
  for (int i = 0; i < 4; ++i) labs += lab_registers(settings.servers.tcp.port, kept);
  EXPECT_EQ(labs, 4) << "the lab registers";
  for (const int fd : kept) ::close(fd);

  std::ofstream(settings.user_logs_path(flooder.to_string()) / "end") << "end";
  const auto flood_pid = state->setup(flooder).recipe().get_pid();
  EXPECT_TRUE(flood_pid && eventually([&] {
    state->setup(flooder).recipe().reap_children();
    return !common::testing::process_alive(static_cast<pid_t>(*flood_pid));
  })) << "the flood ends";
  state->kill_recipe(std::nullopt, flooder);
  state->kill_recipe(std::nullopt, other);
}

// A recipe's everyday conversation on the port: it registers, reads its setup, sets and
// reads a prompt, asks for input, waits for the CSV answer the input route stores and
// takes it.
const std::string kConverses = testing::recipe_script(R"PY(
import json, os, socket, time
s = socket.create_connection((os.environ["KT_TCP_ADDRESS"], int(os.environ["KT_TCP_PORT"])))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
)PY",
                                                      R"PY(
def request(name, payload):
    s.sendall(json.dumps([2, {"request": name, "payload": payload}]).encode())
    return reply()
def say(step, value):
    print(json.dumps({"step": step, "value": value}), flush=True)
s.sendall(json.dumps([0, os.environ["KT_USER_ID"]]).encode()); reply()
say("register", request("register_process", {"pid": os.getpid()}))
say("setup", request("get_setup", None))
say("set_prompt", request("set_recipe_prompt", {"prompt": {"message": "ready?", "start_time": 1}}))
say("prompt", request("get_recipe_prompt", None))
asked = request("set_recipe_input", {"input": {"message": "rows?", "start_time": 1, "input_type": "csv",
                                               "options": [], "rows": [], "dtype": "csv"}})
say("input", asked)
while json.loads(request("get_recipe_input", None)[1])["input"].get("value") is None:
    time.sleep(0.01)
say("value", request("get_recipe_input_value", None))
)PY");

struct MechanismCase {
  const char* name;
  common::system::ConfinementMechanism mechanism;
  bool own_pid_namespace;  // where the kernel offers one
  bool unprivileged_program;
};

class RecipePortUnderEachMechanism : public ::testing::TestWithParam<MechanismCase> {};

// The conversation under each mechanism the kernel offers, with and without a PID
// namespace of the run, for a program running as root and for an unprivileged one: the
// recipe is started as queue_recipe starts it, with the case's mechanism in place of the
// host's choice. The port trusts only recipes the very process serving it started, so an
// unprivileged case run as root runs again, whole, in this test program as "nobody".
TEST_P(RecipePortUnderEachMechanism, ARecipeRegistersReadsItsSetupAPromptAndCsvInput) {
  const auto& c = GetParam();
  if (common::testing::played_elsewhere({.unprivileged = c.unprivileged_program})) return;
  if (!common::system::confinement_offered(c.mechanism))
    GTEST_SKIP() << "this kernel does not offer " << common::system::to_text(c.mechanism);
  PortRig rig;
  ASSERT_TRUE(rig.ready()) << c.name;
  const auto& settings = rig.settings;
  const auto& state = rig.state;
  const UserId user = UserId::user(7);
  const auto recipe = state->setup(user).recipe();

  namespace files = common::system::settings::recipe;
  auto command = files::to_queue_python_recipe_cmd(settings, "7", kConverses);
  ASSERT_TRUE(command) << c.name;
  auto output = files::user_recipe_stdout_stderr(settings, "7");
  ASSERT_TRUE(output) << c.name;
  auto run_folder = files::make_recipe_run_folder(settings, "7");
  ASSERT_TRUE(run_folder) << c.name;
  auto confinement = files::recipe_confinement(settings, "7", *run_folder);
  ASSERT_TRUE(confinement) << c.name;
  confinement->mechanism = c.mechanism;
  confinement->own_pid_namespace = c.own_pid_namespace && common::system::pid_namespace_offered();
  common::system::SpawnRequest request{.argv = {command->program},
                                       .search_path = true,
                                       .stdout_fd = output->out.get(),
                                       .stderr_fd = output->err.get(),
                                       .working_dir = command->working_dir,
                                       .env = files::recipe_environment(*command, *run_folder),
                                       .clear_env = true,
                                       .remove_when_reaped = *run_folder,
                                       .confinement = std::move(*confinement),
                                       .recipe_user = "7"};
  request.argv.insert(request.argv.end(), command->args.begin(), command->args.end());
  auto pid = recipe.start_child([&]() -> std::expected<std::int32_t, std::error_code> {
    auto spawned = common::system::spawn_process(request);
    if (!spawned) return std::unexpected(std::make_error_code(std::errc::io_error));
    return static_cast<std::int32_t>(*spawned);
  });
  ASSERT_TRUE(pid) << c.name;

  const auto stdout_file = settings.user_recipe_stdout_file("7");
  const auto stderr_file = settings.user_recipe_stderr_file("7");
  EXPECT_TRUE(eventually([&] { return count_of(steps_of(stdout_file), "input") == 1; }))
      << c.name << ": " << read_text(stdout_file) << read_text(stderr_file);
  const std::string rows = "a,b\n1,2\n";
  EXPECT_TRUE(state->set_recipe_csv_input(
      user, std::span(reinterpret_cast<const std::uint8_t*>(rows.data()), rows.size())))
      << c.name << ": the input route's answer";
  EXPECT_TRUE(eventually([&] { return count_of(steps_of(stdout_file), "value") == 1; }))
      << c.name << ": " << read_text(stdout_file) << read_text(stderr_file);
  std::map<std::string, std::string> said;
  for (const auto& step : steps_of(stdout_file)) said[step.step] = step.value.dump();
  EXPECT_EQ(said["register"], R"(["register_process","ack"])") << c.name;
  EXPECT_TRUE(said["setup"].starts_with(R"(["get_setup",)")) << c.name << ": " << said["setup"];
  EXPECT_EQ(said["set_prompt"], R"(["set_recipe_prompt","ack"])") << c.name;
  EXPECT_NE(said["prompt"].find("ready?"), std::string::npos) << c.name << ": " << said["prompt"];
  EXPECT_EQ(said["input"], R"(["set_recipe_input","ack"])") << c.name;
  EXPECT_NE(said["value"].find(R"([[\"a\",\"b\"],[\"1\",\"2\"]])"), std::string::npos) << c.name << ": " << said["value"];
  EXPECT_EQ(recipe.get_pid(), static_cast<std::uint32_t>(*pid)) << c.name << ": registered as itself";

  EXPECT_TRUE(eventually([&] {
    recipe.reap_children();
    return !common::testing::process_alive(*pid);
  })) << c.name << ": the run ends";
  state->kill_recipe(std::nullopt, user);  // one that did not
}

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, RecipePortUnderEachMechanism,
    ::testing::Values(
        MechanismCase{"Landlock", common::system::ConfinementMechanism::Landlock, true, false},
        MechanismCase{"namespaces", common::system::ConfinementMechanism::Namespaces, true, false},
        MechanismCase{"Landlock without a PID namespace", common::system::ConfinementMechanism::Landlock, false, false},
        MechanismCase{"namespaces without a PID namespace", common::system::ConfinementMechanism::Namespaces, false,
                      false},
        MechanismCase{"Landlock unprivileged", common::system::ConfinementMechanism::Landlock, true, true},
        MechanismCase{"namespaces unprivileged", common::system::ConfinementMechanism::Namespaces, true, true},
        MechanismCase{"Landlock without a PID namespace unprivileged", common::system::ConfinementMechanism::Landlock,
                      false, true},
        MechanismCase{"namespaces without a PID namespace unprivileged",
                      common::system::ConfinementMechanism::Namespaces, false, true}),
    kit::testing::ByCaseName());

// A recipe that detached a grandchild into a session of its own, then waits for the test
// to let it end (a file in its log folder): the browser's e-stop stops that grandchild
// too, a forced run continues it, and a kill ends it; a run that ends by itself takes it
// along. After either end no process of the run remains.
const char* const kDetachesAGrandchild = R"PY(
import os, time
r, w = os.pipe()
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        os.write(w, b"%d\n" % os.getpid())
        while True:
            time.sleep(1)
    os._exit(0)
os.wait()
print("escaped:" + os.read(r, 64).decode().strip(), flush=True)
end = os.path.join(os.environ["KT_LOG_PATH"], "end")
while not os.path.exists(end):
    time.sleep(0.01)
)PY";

TEST_P(ByEachProgram, EstopResumeAndKillReachADetachedGrandchild) {
  if (common::testing::played_elsewhere(GetParam())) return;
  const auto policy = common::system::recipe_confinement_policy();
  ASSERT_TRUE(policy);
  if (!policy->pid_namespace) GTEST_SKIP() << "this kernel offers no PID namespace to this program";
  const TempRoot root;
  auto settings = settings_under(root);
  settings.settings.recipe.pause_on_queue = false;
  const auto state = kt_app_lib::new_app_state(settings, 256);
  const auto rx = state->channels().rx;  // the bus the e-stop is told on stays open
  const UserId user = UserId::user(7);
  const std::optional<UserId> account = UserId::user(3);
  const auto recipe = state->setup(user).recipe();
  const auto stdout_file = settings.user_recipe_stdout_file(user.to_string());
  const auto browser = [&](std::string name, std::string_view payload) {
    auto p = kit::parse_json(payload);
    return HandlerMessage{user, account, {std::move(name), p ? *p : kit::Value()}, kt_app_lib::handlers::Browser{}, state};
  };
  // The processes of the run's own account (as root, each account's recipes run under
  // an id of their own) that still run.
  const auto run_as = common::system::recipe_account(*policy, 7);
  ASSERT_TRUE(run_as);
  const auto left_of_account = [&] {
    std::vector<pid_t> left;
    if (!*run_as) return left;
    std::error_code ec;
    for (stdfs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      struct stat st {};
      const pid_t pid = std::stoi(name);
      if (::stat(it->path().c_str(), &st) == 0 && st.st_uid == (**run_as).uid &&
          common::testing::process_alive(pid))
        left.push_back(pid);
    }
    return left;
  };
  const stdfs::path end_file = settings.user_logs_path(user.to_string()) / "end";

  struct Case {
    const char* name;
    bool killed;  // the browser stops, continues and kills it; else it ends by itself
  } cases[] = {{"e-stop, resume and kill", true}, {"the run ends by itself", false}};
  for (const auto& c : cases) {
    std::error_code ec;
    stdfs::remove(end_file, ec);
    auto queued = state->queue_recipe(account, user, kDetachesAGrandchild);
    ASSERT_TRUE(queued) << c.name << ": " << queued.error().debug();
    const auto pid = static_cast<pid_t>(*recipe.get_pid());
    std::optional<pid_t> escaped;
    ASSERT_TRUE(eventually([&] {
      std::ifstream in(stdout_file);
      for (std::string line; std::getline(in, line);)
        if (line.starts_with("escaped:")) escaped = common::system::outer_pid(pid, std::atoi(line.c_str() + 8));
      return escaped.has_value();
    })) << c.name << ": the grandchild, as this program numbers it";
    if (*run_as) {
      EXPECT_FALSE(left_of_account().empty()) << c.name << ": the run's processes are seen by account";
    }
    if (c.killed) {
      auto estopped = kt_app_lib::handlers::handle_estop_recipe(browser("estop_recipe", "null"));
      ASSERT_TRUE(estopped) << c.name << ": " << estopped.error().to_string();
      EXPECT_TRUE(eventually([&] { return process_state(*escaped) == 'T'; })) << c.name << ": e-stop stops it";
      EXPECT_TRUE(eventually([&] { return process_state(pid) == 'T'; })) << c.name << ": and the recipe";
      auto resumed = kt_app_lib::handlers::handle_run_recipe(browser("run_recipe", R"({"force":true})"));
      ASSERT_TRUE(resumed) << c.name;
      EXPECT_TRUE(eventually([&] {
        const auto s = process_state(*escaped);
        return s && *s != 'T';
      })) << c.name << ": a forced run continues it";
      auto killed = kt_app_lib::handlers::handle_kill_recipe(browser("kill_recipe", "null"));
      ASSERT_TRUE(killed) << c.name;
      EXPECT_EQ(recipe.get_status(), RecipeStatus::Killed) << c.name;
    } else {
      std::ofstream(end_file) << "end";
    }
    EXPECT_TRUE(eventually([&] {
      recipe.reap_children();
      return !common::testing::process_alive(pid) && !common::testing::process_alive(*escaped);
    })) << c.name << ": the recipe and its grandchild end with the run";
    EXPECT_TRUE(eventually([&] { return left_of_account().empty(); }))
        << c.name << ": " << left_of_account().size() << " processes of the run's account remain";
  }
  state->shutdown();
}

// The monitor's events of one pass, as "<kind> | <detail>".
std::vector<std::string> monitor_pass(const kt_app_lib::AppStateInner& state) {
  std::vector<std::string> out;
  for (const auto& e : kt_bg::bg::monitor_recipes(state)) {
    const auto* s = e.as_system();
    out.push_back(s == nullptr ? "a user event"
                               : std::string(kt_app_lib::db::log_event::text(s->kind)) + " | " + s->detail.value_or(""));
  }
  return out;
}

// Runs one after another, each started after the one before it ended or was killed:
// every run begins "queued", ends by the monitor's rules, and gets exactly one end event
// however often it is looked at, paused or resumed afterwards.
TEST(RecipeMonitor, EveryRunEndsOnceWhateverTheRunBeforeItLeft) {
  const TempRoot root;
  auto settings = settings_under(root);
  const auto state = kt_app_lib::new_app_state(settings, 256);
  const UserId user = UserId::user(7);
  const std::optional<UserId> account = UserId::user(3);
  const auto recipe = state->setup(user).recipe();
  const auto stdout_file = settings.user_recipe_stdout_file(user.to_string());

  struct Case {
    const char* name;
    const char* code;
    std::optional<std::string> reported;  // what the recipe says of itself before it ends
    RecipeStatus end;
    std::string event;  // the one event, without the PID's text
  } cases[] = {
      {"a first run", "print(1)", std::nullopt, RecipeStatus::Complete, "recipe completed | completed in sim mode"},
      {"after a completed run", "print(1)", std::nullopt, RecipeStatus::Complete,
       "recipe completed | completed in sim mode"},
      {"a failing run", "import sys\nsys.exit('boom')", std::nullopt, RecipeStatus::Failed,
       "recipe failed | failed in sim mode: boom\n"},
      {"after a failed run", "print(1)", std::nullopt, RecipeStatus::Complete, "recipe completed | completed in sim mode"},
      {"a run that reports itself complete", "print(1)", "complete", RecipeStatus::Complete,
       "recipe completed | completed in sim mode"},
      {"a run that reports itself running", "print(1)", "running", RecipeStatus::Complete,
       "recipe completed | completed in sim mode"},
  };
  for (const auto& c : cases) {
    auto queued = state->queue_recipe(account, user, c.code);
    ASSERT_TRUE(queued) << c.name << ": " << queued.error().debug();
    const auto pid = *recipe.get_pid();
    EXPECT_EQ(recipe.get_status(), RecipeStatus::Queued) << c.name << ": a started run is queued";
    // The recipe process is its run's init's child, not this program's: its end shows
    // in the process table.
    ASSERT_TRUE(eventually([&] {
      const auto state = process_state(pid);
      return !state || *state == 'Z';
    })) << c.name << ": the run ends";
    if (c.reported) recipe.update_status(*c.reported);
    const auto at = c.event.find('|') + 2;
    const auto expected = c.event.substr(0, at) + "recipe with PID " + std::to_string(pid) + " " + c.event.substr(at);
    EXPECT_EQ(monitor_pass(*state), std::vector<std::string>{expected}) << c.name;
    EXPECT_EQ(recipe.get_status(), c.end) << c.name;

    // The ended run, looked at again, with new output and after a browser's pause, run
    // and e-stop: nothing changes and nothing more is written.
    std::ofstream(stdout_file, std::ios::app) << "late output\n";
    EXPECT_TRUE(monitor_pass(*state).empty()) << c.name << ": a file that changes later";
    EXPECT_TRUE(state->pause_recipe(account, user).events.empty()) << c.name;
    EXPECT_TRUE(state->resume_recipe(account, user, RecipeStatus::Paused).events.empty()) << c.name;
    EXPECT_TRUE(state->estop_recipe(account, user).events.empty()) << c.name;
    EXPECT_EQ(recipe.get_status(), c.end) << c.name << ": an ended run keeps its status";
    EXPECT_TRUE(monitor_pass(*state).empty()) << c.name << ": passes after the end";
  }

  // A killed run stays killed through a browser's pause and run, and writes no end event.
  auto queued = state->queue_recipe(account, user, "import time\ntime.sleep(60)\n");
  ASSERT_TRUE(queued);
  const auto pid = *recipe.get_pid();
  EXPECT_EQ(state->kill_recipe(account, user).events.size(), 1u) << "the kill's own audit event";
  ASSERT_TRUE(eventually([&] {
    recipe.reap_children();
    return !process_state(pid).has_value();
  })) << "killed";
  EXPECT_TRUE(state->pause_recipe(account, user).events.empty());
  EXPECT_TRUE(state->resume_recipe(account, user, RecipeStatus::Paused).events.empty());
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Killed);
  EXPECT_TRUE(monitor_pass(*state).empty()) << "a killed run is no completion";
  EXPECT_TRUE(monitor_pass(*state).empty());
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Killed);

  state->shutdown();
}

// Each run has a temporary folder of its own, whatever the run before it left: queued
// at once after a run ended by itself, or over a run whose init is still dying, the new
// run starts and keeps its folder while the old one's is removed.
TEST_P(ByEachProgram, EachRunKeepsItsOwnTemporaryFolder) {
  if (common::testing::played_elsewhere(GetParam())) return;
  const TempRoot root;
  auto settings = settings_under(root);
  const auto state = kt_app_lib::new_app_state(settings, 256);
  const UserId user = UserId::user(7);
  const auto recipe = state->setup(user).recipe();
  const auto stdout_file = settings.user_recipe_stdout_file(user.to_string());
  const char* kUsesItsFolder = R"PY(
import os, time
with open(os.path.join(os.environ["TMPDIR"], "mine"), "w") as f:
    f.write("x")
print("folder:" + os.environ["TMPDIR"], flush=True)
time.sleep(60)
)PY";
  const char* kEnds = R"PY(
import os
print("folder:" + os.environ["TMPDIR"], flush=True)
)PY";
  const auto folder_of_run = [&]() -> std::optional<stdfs::path> {
    std::ifstream in(stdout_file);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("folder:")) return stdfs::path(line.substr(7));
    return std::nullopt;
  };
  struct Case {
    const char* name;
    const char* code;
    bool wait_for_end;  // queue the next run only once this one's process is gone
    bool kill_first;    // the run before is killed just before this one is queued
  } cases[] = {
      {"a run that ends by itself", kEnds, true, false},
      {"queued right after that end", kUsesItsFolder, false, false},
      {"queued over a live run", kUsesItsFolder, false, false},
      {"queued over a run killed just before", kUsesItsFolder, false, true},
  };
  std::vector<stdfs::path> earlier;
  for (const auto& c : cases) {
    if (c.kill_first) state->kill_recipe(std::nullopt, user);
    auto queued = state->queue_recipe(std::nullopt, user, c.code);
    ASSERT_TRUE(queued) << c.name << ": " << queued.error().debug();
    const auto pid = *recipe.get_pid();
    std::optional<stdfs::path> folder;
    ASSERT_TRUE(eventually([&] { return (folder = folder_of_run()).has_value(); })) << c.name;
    if (c.wait_for_end) {
      ASSERT_TRUE(eventually([&] {
        const auto s = process_state(pid);
        return !s || *s == 'Z';
      })) << c.name;
    } else {
      EXPECT_TRUE(stdfs::exists(*folder / "mine")) << c.name << ": the run's folder stays while it runs";
    }
    for (const auto& e : earlier) EXPECT_NE(e, *folder) << c.name << ": a folder of its own";
    earlier.push_back(*folder);
  }
  // The ended runs' folders go once reaped (here by the next start) and removed; the
  // live run keeps its own.
  recipe.reap_children();
  (void)common::system::remove_ended_run_folders();
  for (std::size_t i = 0; i + 1 < earlier.size(); ++i)
    EXPECT_FALSE(stdfs::exists(earlier[i])) << cases[i].name << ": its folder went with it";
  EXPECT_TRUE(stdfs::exists(earlier.back() / "mine")) << "the live run's folder";
  state->kill_recipe(std::nullopt, user);
  state->shutdown();
}

// What a recipe (or another account) that can write its output folder and log folder
// leaves behind after its run: a link to the program's files or a FIFO in place of its
// standard error file, or newest in its log folder. The monitor reads nothing they lead
// to, and its pass does not wait on a FIFO.
TEST(RecipeMonitor, OutputFilesLeftAsLinksOrFifosAreNeitherFollowedNorWaitedOn) {
  const TempRoot root;
  auto settings = settings_under(root);
  const auto state = kt_app_lib::new_app_state(settings, 256);
  const std::optional<UserId> account = UserId::user(3);
  const auto secret = root / "local" / "secret.txt";
  stdfs::create_directories(secret.parent_path());
  std::ofstream(secret) << "secret";

  const auto as_link = [&](const stdfs::path& p) {
    stdfs::remove(p);
    stdfs::create_symlink(secret, p);
  };
  const auto as_fifo = [&](const stdfs::path& p) {
    stdfs::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0) << p;
  };
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& err, const stdfs::path& logs)> plant;
    std::vector<std::string> fifos;  // opened for writing should the pass wait on them: "err" or a log's name
  } cases[] = {
      {"standard error left as a link to a secret", [&](const stdfs::path& err, const stdfs::path&) { as_link(err); }, {}},
      {"standard error left as a FIFO", [&](const stdfs::path& err, const stdfs::path&) { as_fifo(err); }, {"err"}},
      {"a link and a FIFO newest in the log folder",
       [&](const stdfs::path& err, const stdfs::path& logs) {
         stdfs::create_directories(logs);
         std::ofstream(logs / "a.log") << "plain";
         as_link(logs / "z.log");
         as_fifo(logs / "zz.log");
         as_link(err);
       },
       {"zz.log"}},
  };
  // Each case a user of its own: a run's folders are its user's.
  std::int64_t number = 7;
  for (const auto& c : cases) {
    const UserId user = UserId::user(number++);
    const auto recipe = state->setup(user).recipe();
    const stdfs::path err = settings.user_recipe_stderr_file(user.to_string());
    const stdfs::path logs = settings.user_logs_path(user.to_string());
    auto queued = state->queue_recipe(account, user, "import sys\nsys.exit('boom')\n");
    ASSERT_TRUE(queued) << c.name << ": " << queued.error().debug();
    const auto pid = *recipe.get_pid();
    ASSERT_TRUE(eventually([&] {
      const auto state = process_state(pid);
      return !state || *state == 'Z';
    })) << c.name << ": the run ends";
    c.plant(err, logs);
    // The pass on a thread of its own, so that one that waits on a FIFO is seen waiting
    // and then let go by a writer.
    std::promise<std::vector<std::string>> done;
    auto result = done.get_future();
    std::thread pass([&] { done.set_value(monitor_pass(*state)); });
    const bool in_time = result.wait_for(5s) == std::future_status::ready;
    for (const auto& f : c.fifos) {
      const stdfs::path fifo = f == "err" ? err : logs / f;
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    pass.join();
    EXPECT_TRUE(in_time) << c.name << ": the pass waited on a FIFO";
    const auto events = result.get();
    EXPECT_EQ(events.size(), 1u) << c.name << ": one end event";
    for (const auto& e : events) EXPECT_EQ(e.find("secret"), std::string::npos) << c.name << ": " << e;
    const auto files = recipe.to_recipe().file_data;
    EXPECT_FALSE(files.std_err) << c.name << ": no entry in the file's place is measured";
    if (files.log) {
      EXPECT_EQ(files.log->name, "a.log") << c.name << ": links and FIFOs are no log";
    }
    EXPECT_NE(recipe.get_status(), RecipeStatus::Queued) << c.name << ": the run ended";
  }
  state->shutdown();
}

// The log the monitor records for a run is the newest regular file of the user's log
// folder by modification time; on equal times the one listed later wins.
TEST(RecipeMonitor, TheRecordedLogIsTheNewestFile) {
  const TempRoot root;
  auto settings = settings_under(root);
  const auto state = kt_app_lib::new_app_state(settings, 256);
  const UserId user = UserId::user(7);
  const auto recipe = state->setup(user).recipe();
  const stdfs::path logs = settings.user_logs_path(user.to_string());
  auto queued = state->queue_recipe(UserId::user(3), user, "print(1)\n");
  ASSERT_TRUE(queued) << queued.error().debug();
  const auto pid = *recipe.get_pid();
  ASSERT_TRUE(eventually([&] {
    const auto state = process_state(pid);
    return !state || *state == 'Z';
  }));
  EXPECT_EQ(monitor_pass(*state).size(), 1u) << "the run's end";

  // `names` made with the given modification times (seconds); the folder emptied first.
  const auto fill = [&](const std::vector<std::pair<std::string, std::int64_t>>& names) {
    stdfs::remove_all(logs);
    stdfs::create_directories(logs);
    for (const auto& [name, seconds] : names) {
      std::ofstream(logs / name) << name;
      const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
      ::utimensat(AT_FDCWD, (logs / name).c_str(), times, 0);
    }
  };
  // The folder's names in listing order.
  const auto listed = [&] {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(logs)) out.push_back(e.path().filename());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> files;
    std::optional<std::string> want;  // empty: the last one listed
  } cases[] = {
      {"the newest of three", {{"a.log", 1000}, {"b.log", 3000}, {"c.log", 2000}}, "b.log"},
      {"a folder is no log", {{"a.log", 1000}}, "a.log"},
      {"equal times", {{"a.log", 5000}, {"b.log", 5000}, {"c.log", 5000}}, std::nullopt},
  };
  for (const auto& c : cases) {
    fill(c.files);
    if (std::string(c.name) == "a folder is no log") stdfs::create_directories(logs / "z");
    const std::string want = c.want ? *c.want : listed().back();
    EXPECT_TRUE(monitor_pass(*state).empty()) << c.name << ": an ended run writes nothing more";
    const auto log = recipe.to_recipe().file_data.log;
    ASSERT_TRUE(log) << c.name;
    EXPECT_EQ(log->name, want) << c.name;
  }
  stdfs::remove_all(logs);
  EXPECT_TRUE(monitor_pass(*state).empty());
  EXPECT_FALSE(recipe.to_recipe().file_data.log) << "no folder: no log";
  state->shutdown();
}

}  // namespace
}  // namespace kt_bg
