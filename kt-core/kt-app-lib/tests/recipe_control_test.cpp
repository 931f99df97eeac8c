// Recipe run control and the recipe request handlers, on real child processes and a
// real bus.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/testing/eventually.hpp"
#include "common/testing/process.hpp"
#include "common/system/spawn.hpp"
#include "kit/serde.hpp"
#include "kt_app_lib/handlers/recipe.hpp"
#include "kt_app_lib/state.hpp"

namespace kt_app_lib {
namespace {

namespace ev = kt_events::events;
namespace stdfs = std::filesystem;
using common::user::UserId;
using db::log_event::UserLogEventType;
using handlers::HandlerMessage;
using kt_types::recipe::RecipeStatus;
using namespace std::chrono_literals;

// The interpreter given to states built with python set to true. One test builds a state without
// it, and there queueing has to fail at the start of the child.
constexpr const char* kPython = "/usr/bin/python3";
// Sleeps far longer than a test takes, so the child ends during a test because something killed it
// and not because the script ran out.
constexpr const char* kSleeper = "import time\ntime.sleep(60)\n";

using kit::testing::eventually;
using common::testing::process_alive;
using common::testing::process_state;

// Flattens the user events of a response to one line each, "account:kind:detail", so a test can
// compare them as text. A pause by account 3 gives "3:paused recipe:paused recipe in sim mode with
// PID 12" and a newline. Other kinds of event are skipped, so empty text does not prove that the
// response has no events; tests that need this check r->events.empty().
std::string events_text(const handlers::HandlerResponse& r) {
  std::string out;
  for (const auto& e : r.events) {
    const auto* u = e.as_user();
    if (u == nullptr) continue;
    out += std::to_string(u->user_id) + ":" + std::string(db::log_event::text(u->kind)) + ":" + u->detail.value_or("") + "\n";
  }
  return out;
}

// A bus event in a short form: "TxTcpSocket <payload>", "TxWebSocket <payload>",
// "Estop", "SendInterfaceData".
std::string brief(const ev::GlobalEvent& e) {
  // The "addressed" mark makes a message meant for one client differ from a broadcast. The notices
  // expected below carry no mark, so a notice sent to a single client would fail their prefix
  // check.
  if (const auto* t = e.get_if<ev::TxTcpSocket>())
    return "TxTcpSocket " + std::string(t->value.client_address ? "addressed " : "") + t->value.payload;
  if (const auto* w = e.get_if<ev::TxWebSocket>()) return "TxWebSocket " + w->value.payload;
  if (e.get_if<ev::Estop>() != nullptr) return "Estop";
  if (e.get_if<ev::SendInterfaceData>() != nullptr) return "SendInterfaceData";
  return "other";
}

// Gives each test a temporary root folder, a state with python configured and a view of that
// state's bus. The setup belongs to user 7 while the events are logged for account 3; the ids
// differ so that a mix-up of the two shows in the expected texts.
struct RecipeControl : ::testing::Test {
  stdfs::path root;
  AppState state;
  // Optional because the channels can be taken only once SetUp has made the state.
  std::optional<ev::GlobalChannels> watch;
  const UserId user = UserId::user(7);
  const std::optional<UserId> account = UserId::user(3);

  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "kt-recipe-ctl-XXXXXX").string();
    // mkdtemp replaces the X characters inside the buffer it is given, so the path is copied to
    // root only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    state = make_state(true, true);
    // Bound to the channels of this first state. A test that puts another state in its place can't
    // see the new state's bus through bus().
    watch.emplace(state->channels());
  }
  void TearDown() override {
    // The state is empty if SetUp stopped at a failed mkdtemp, as TearDown runs even then.
    // Shutdown comes before the folder is removed, because the state was given that folder as its
    // root.
    if (state) state->shutdown();
    std::error_code ec;
    // The overload with an error code does not throw, so a leftover that can't be removed does not
    // fail the test.
    stdfs::remove_all(root, ec);
  }

  // Builds a state on the shared root. With python false the path keeps its default, which the
  // failed queueing test relies on to have no interpreter; force_kill sets whether a process that
  // is replaced by a registration is killed.
  AppState make_state(bool python, bool force_kill) {
    auto s = common::system::SystemSettings::defaults();
    s.root = root.string();
    if (python) s.settings.recipe.python_path = kPython;
    s.settings.recipe.force_kill_on_queue = force_kill;
    s.servers.tcp = {"127.0.0.1", 1};
    return new_app_state(std::move(s), 256);
  }

  // Wraps a payload the way the handlers receive it, by default as a browser request of account 3.
  // Tests that act as a recipe process pass their own origin, and some also clear app_user_id
  // afterwards. Invalid JSON is reported as a failure and the test goes on with a default value.
  HandlerMessage message(std::string name, std::string_view payload = "null",
                         handlers::RequestOrigin origin = handlers::Browser{}) {
    auto p = kit::parse_json(payload);
    EXPECT_TRUE(p) << payload;
    return HandlerMessage{user, account, {std::move(name), p ? *p : kit::Value()}, std::move(origin), state};
  }

  // Takes all that is waiting on the bus and empties it, so a call returns what came since the
  // call before. Tests call it and drop the result to forget the messages of their preparation.
  std::vector<std::string> bus() {
    std::vector<std::string> out;
    while (auto got = watch->rx.try_recv()) out.push_back(brief(**got));
    return out;
  }

  // Starts a sleeping child for user 7 and returns its recorded id. The checks here don't stop the
  // test: without a recorded process the result is 0.
  std::uint32_t queue_sleeper() {
    auto r = state->queue_recipe(account, user, kSleeper);
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    const auto pid = state->setup(user).recipe().get_pid();
    EXPECT_TRUE(pid);
    return pid.value_or(0);
  }
};

// Walks one child through its whole life. The steps depend on their order, since each starts from
// the status and process state that the step before left, and all of them expect the same PID.
TEST_F(RecipeControl, ABrowserDrivesOneRunWithAuditEvents) {
  const auto recipe = state->setup(user).recipe();
  // The name shows up in the queued event as 'mix'; a recipe without a name is logged as
  // 'unknown', as QueueingEdges checks.
  recipe.set_name("mix");
  ASSERT_TRUE(state->setup(user).add_sim_device("peristaltic_pump", user, false));

  auto queued = state->queue_recipe(account, user, kSleeper);
  ASSERT_TRUE(queued) << queued.error().debug();
  const auto pid = recipe.get_pid().value_or(0);
  ASSERT_TRUE(process_alive(pid)) << "the child runs";
  const auto p = std::to_string(pid);
  // One call logs two events, as queueing with code also starts the child at once. The status
  // nevertheless stays Queued until a later request changes it.
  EXPECT_EQ(events_text(*queued), "3:queued recipe:queued recipe 'mix' in sim mode\n"
                                  "3:started recipe:started recipe from queued state in sim mode with PID " + p + "\n");
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Queued) << "a started run is queued";
  bus();

  // The second element of the array is itself JSON text inside a string, hence the escaped quotes.
  // notice_of("pause_recipe") puts the name in place of the two characters %s and gives
  // TxTcpSocket ["recipe_status","\"pause_recipe\""].
  const std::string notice = R"(TxTcpSocket ["recipe_status","\"%s\""])";
  const auto notice_of = [&](std::string name) {
    auto n = notice;
    return n.replace(n.find("%s"), 2, name);
  };
  // One request with all its visible effects. The bus texts are prefixes of the expected messages,
  // in order, while events and reply must match exactly; an empty events text means that nothing
  // is logged for the account.
  struct Step {
    const char* name;
    std::string request;
    std::string payload;
    std::vector<std::string> bus;
    std::string events;
    std::optional<std::string> reply;
    RecipeStatus status;
    // A third value, 'Z', stands for a child that no longer exists once it has been reaped.
    char process;  // 'T' stopped, 'S' running (sleeping)
  } steps[] = {
      {"pause", "pause_recipe", "null", {notice_of("pause_recipe")}, "3:paused recipe:paused recipe in sim mode with PID " + p + "\n",
       R"(["pause_recipe","ack"])", RecipeStatus::Paused, 'T'},
      {"run after a pause", "run_recipe", "{}", {notice_of("run_recipe")},
       "3:resumed recipe:resumed recipe in sim mode with PID " + p + " from the paused state\n", std::nullopt,
       RecipeStatus::Running, 'S'},
      {"estop", "estop_recipe", "null", {"Estop", notice_of("estop_recipe"), "Estop"},
       "3:estopped recipe:estopped recipe in sim mode with PID " + p + "\n", std::nullopt, RecipeStatus::Estopped, 'T'},
      {"run after an estop asks first", "run_recipe", R"({"force":false})",
       {R"(TxWebSocket ["recipe_status","{\"action\":\"confirm\",\"status\":\"\",\"error\":null,)"}, "",
       std::nullopt, RecipeStatus::Estopped, 'T'},
      {"forced run after an estop", "run_recipe", R"({"force":true})",
       {R"(TxWebSocket ["recipe_status","{\"action\":\"\",\"status\":\"\",\"error\":null,\"messages\":[]}"])",
        notice_of("run_recipe")},
       "3:resumed recipe:resumed recipe in sim mode with PID " + p + " from the estopped state\n", std::nullopt,
       RecipeStatus::Running, 'S'},
      {"kill", "kill_recipe", "null", {}, "3:killed recipe:killed recipe in sim mode with PID " + p + "\n", std::nullopt,
       RecipeStatus::Killed, 'Z'},
      {"pause after the end", "pause_recipe", "null", {notice_of("pause_recipe")}, "", R"(["pause_recipe","ack"])",
       RecipeStatus::Killed, 'Z'},
  };
  using Handler = std::expected<handlers::HandlerResponse, error::Error> (*)(HandlerMessage);
  // Picks the handler by the same name that goes into the message, so a step can't send one
  // request to the handler of another.
  const std::map<std::string, Handler> table{{"pause_recipe", handlers::handle_pause_recipe},
                                             {"run_recipe", handlers::handle_run_recipe},
                                             {"estop_recipe", handlers::handle_estop_recipe},
                                             {"kill_recipe", handlers::handle_kill_recipe}};
  for (const auto& s : steps) {
    // Set again before each step as a marker. The last check of the loop looks whether the step
    // removed it, which tells a reset of the setup from a mere change of status.
    recipe.set_prompt({"question", std::nullopt, 1, std::nullopt});
    auto r = table.at(s.request)(message(s.request, s.payload));
    // The error text is built only if the assertion fails, so reading r.error() here does not
    // touch a result that holds a value.
    ASSERT_TRUE(r) << s.name << ": " << r.error().debug();
    const auto sent = bus();
    // Must stop the test on a mismatch, since the loop below uses the index of a sent message to
    // read s.bus.
    ASSERT_EQ(sent.size(), s.bus.size()) << s.name;
    for (std::size_t i = 0; i < sent.size(); ++i)
      EXPECT_TRUE(sent[i].starts_with(s.bus[i])) << s.name << ": " << sent[i];
    EXPECT_EQ(events_text(*r), s.events) << s.name;
    EXPECT_EQ(r->reply, s.reply) << s.name;
    EXPECT_EQ(recipe.get_status(), s.status) << s.name;
    if (s.process == 'Z') {
      // A killed child stays in the process table as a zombie until its parent waits for it. This
      // test process is the parent, so it has to reap inside the polling, or the state would never
      // become empty.
      EXPECT_TRUE(eventually([&] {
        recipe.reap_children();
        return !process_state(pid).has_value();
      })) << s.name << ": the process is gone";
    } else {
      // Signals take effect a moment after they are sent, so the state is polled. For 'S' anything
      // but stopped will do, because a resumed interpreter may be running or sleeping; a vanished
      // process fails both forms.
      EXPECT_TRUE(eventually([&] {
        const auto st = process_state(pid);
        return st && (s.process == 'T' ? *st == 'T' : *st != 'T');
      })) << s.name << ": process state " << process_state(pid).value_or('?');
    }
    EXPECT_EQ(recipe.get_prompt().has_value(), std::string(s.request) != "kill_recipe")
        << s.name << ": only the kill resets the setup";
  }
}

// Contrast to the browser's pause above: the reply is the same and the child is stopped as well,
// but nothing is logged and nothing goes out on the bus.
TEST_F(RecipeControl, ARecipeProcessPausesItselfWithoutNoticeOrEvents) {
  const auto pid = queue_sleeper();
  // Drops what the queueing sent, so that the empty bus checked below speaks for the pause alone.
  bus();
  auto m = message("pause_recipe", "null", handlers::RecipeProcess{{"127.0.0.1", 40000}});
  // message() fills in account 3, which would stand for a logged-in user; this request is made
  // without one.
  m.app_user_id = std::nullopt;
  auto r = handlers::handle_pause_recipe(std::move(m));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, R"(["pause_recipe","ack"])");
  EXPECT_TRUE(r->events.empty());
  EXPECT_TRUE(bus().empty()) << "a recipe process is not told of its own request";
  EXPECT_TRUE(eventually([&] { return process_state(pid) == 'T'; }));
}

TEST_F(RecipeControl, QueueingEdges) {
  // No code and no process: only the queueing is logged, nothing starts.
  auto r = state->queue_recipe(account, user, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(events_text(*r), "3:queued recipe:queued recipe 'unknown' in sim mode\n");
  EXPECT_FALSE(state->setup(user).recipe().get_pid());

  // The lab's mode word; without an account no event at all.
  r = state->queue_recipe(std::nullopt, UserId::lab(), kSleeper);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->events.empty());
  EXPECT_TRUE(state->setup(UserId::lab()).recipe().get_pid()) << "started and recorded";
  const auto lab_recipe = state->setup(UserId::lab()).recipe();
  // Kept as a copy before the next queueing, which records a new id in its place.
  const auto first = *lab_recipe.get_pid();
  // Without code the stored code runs again.
  r = state->queue_recipe(UserId::lab(), UserId::lab(), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->events.empty()) << "the lab is no account";
  EXPECT_TRUE(eventually([&] { return !process_alive(first); })) << "the first child is killed";
  // A different id proves a restart, as an unchanged one would be that of the killed child. The
  // test stops here on a match, so the check below looks at the new process.
  ASSERT_NE(lab_recipe.get_pid(), first) << "and the stored code started again";
  EXPECT_TRUE(process_alive(*lab_recipe.get_pid()));

  // Resume's detail without a previous status, for the lab.
  const auto lab_pid = std::to_string(*state->setup(UserId::lab()).recipe().get_pid());
  // The closing words "from the ... state" come from the argument and not from the recipe: the
  // first call passes no status and gets none, the second passes Estopped and gets it although
  // this test never stopped the recipe.
  EXPECT_EQ(events_text(state->resume_recipe(UserId::user(1), UserId::lab(), std::nullopt)),
            "1:resumed recipe:resumed recipe in lab mode with PID " + lab_pid + "\n");
  EXPECT_EQ(events_text(state->resume_recipe(UserId::user(1), UserId::lab(), RecipeStatus::Estopped)),
            "1:resumed recipe:resumed recipe in lab mode with PID " + lab_pid + " from the estopped state\n");
}

// Queueing kills the old process and stores the code before it tries to start the new child. When
// the start fails, those two effects stay, and the caller gets an error instead of a response with
// events.
TEST_F(RecipeControl, AFailedQueueingKeepsTheKillAndTheCodeAndDropsTheEvents) {
  // A second state beside the fixture's. TearDown does not know it, so the test shuts it down
  // itself at the end.
  auto without_python = make_state(false, true);
  const auto recipe = without_python->setup(user).recipe();
  // Puts a process on record without the interpreter, which queue_recipe could not do in this
  // state. The callback spawns the child and returns its id, or an error code.
  auto started = recipe.start_child([]() -> std::expected<std::int32_t, std::error_code> {
    common::system::SpawnRequest request;
    request.argv = {"sleep", "60"};
    request.search_path = true;
    auto pid = common::system::spawn_process(request);
    if (!pid) return std::unexpected(std::make_error_code(std::errc::io_error));
    return *pid;
  });
  ASSERT_TRUE(started);
  auto failed = without_python->queue_recipe(account, user, "print(1)");
  ASSERT_FALSE(failed) << "no interpreter configured";
  EXPECT_TRUE(eventually([&] { return !process_alive(*started); })) << "the earlier process is killed";
  EXPECT_EQ(recipe.get_code(), "print(1)") << "the code is stored";
  // The id now names a process that has been killed, so the status, and not the presence of an id,
  // tells whether the recipe runs.
  EXPECT_EQ(recipe.get_pid(), *started) << "the recorded id is unchanged";
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Killed);
  without_python->shutdown();
}

// Six queueings for one user race with each other. Whichever comes last has to win, and the
// children of the others must be killed, none left running unrecorded.
TEST_F(RecipeControl, OneChildPerUserWhateverTheInterleaving) {
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. A failed queueing leaves its text empty, which the search below reports on the main
  // thread.
  std::vector<std::string> details(kThreads);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto r = state->queue_recipe(account, user, kSleeper);
      if (r) details[i] = events_text(*r);
    });
  for (auto& t : threads) t.join();
  std::vector<std::uint32_t> started;
  for (const auto& d : details) {
    // A text may hold two ids, as in "killed ... with PID 11" followed by "started ... with PID
    // 12", and the search from the end finds 12. The 9 is the length of "with PID ", and stoul
    // stops at the newline after the digits.
    const auto at = d.rfind("with PID ");  // the started child's, after the kill's
    ASSERT_NE(at, std::string::npos) << d;
    started.push_back(static_cast<std::uint32_t>(std::stoul(d.substr(at + 9))));
  }
  const auto recorded = state->setup(user).recipe().get_pid();
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(eventually([&] {
    // Polled because the killed children need a moment to disappear.
    return std::count_if(started.begin(), started.end(), [](std::uint32_t p) { return process_alive(p); }) == 1;
  })) << "exactly one child survives";
  EXPECT_TRUE(process_alive(*recorded)) << "and it is the recorded one";
}

// A loopback connection whose client end this process holds.
struct Loopback {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  kt_events::events::SocketAddr address, server;
  Loopback() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at 0, so the kernel picks a free one; getsockname below reads it back for
    // the connect and for the server address.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    server = {"127.0.0.1", ntohs(addr.sin_port)};
    // Succeeds without an accept, because the kernel completes the connection and keeps it in the
    // listener's queue.
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
    sockaddr_in local{};
    // getsockname writes the length back, so it is set to the full size again before the next
    // call.
    len = sizeof local;
    EXPECT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len), 0);
    // The client's own end is the address a server would see as its peer, which is why the cases
    // use it as the registering connection.
    address = {"127.0.0.1", ntohs(local.sin_port)};
  }
  ~Loopback() {
    ::close(client);
    ::close(listener);
  }
};

// A registration names a process id and arrives over a connection. It is accepted if the id is the
// recorded one, whatever the connection, or if the named process holds the client end; any other
// id is refused and leaves record and setup alone.
TEST_F(RecipeControl, RegistrationAcceptsOnlyTheRecipeProcessOrTheConnectionsOwner) {
  Loopback conn;
  const auto self = static_cast<std::uint32_t>(::getpid());
  struct Case {
    const char* name;
    bool force_kill;
    kt_events::events::SocketAddr client;  // the registering connection
    // Recorded is the queued child and Self this test process, which holds the client socket.
    // Parent is the process that started the test; the socket was opened here, so the parent does
    // not have it.
    enum { Recorded, Self, Parent } who;
    bool accepted;
    bool first_killed;
  } cases[] = {
      {"the recorded child", true, {"127.0.0.1", 1}, Case::Recorded, true, false},
      {"a process that holds the connection replaces it", true, conn.address, Case::Self, true, true},
      {"the same without force_kill_on_queue", false, conn.address, Case::Self, true, false},
      {"a foreign process", true, conn.address, Case::Parent, false, false},
      {"a foreign process, a connection it does not hold", true, {"127.0.0.1", 1}, Case::Self, false, false},
  };
  for (const auto& c : cases) {
    // The kill setting is fixed when a state is made, so each case gets its own, and the old one
    // is shut down before it is replaced.
    state->shutdown();
    state = make_state(true, c.force_kill);
    const auto first = queue_sleeper();
    const auto recipe = state->setup(user).recipe();
    // Serves as a marker again: an accepted registration removes it, a refused one leaves it.
    recipe.set_prompt({"question", std::nullopt, 1, std::nullopt});
    const std::uint32_t pid = c.who == Case::Recorded ? first : c.who == Case::Self ? self : static_cast<std::uint32_t>(::getppid());
    auto m = message("register_process", R"({"pid":)" + std::to_string(pid) + "}", handlers::RecipeProcess{c.client, conn.server});
    m.app_user_id = std::nullopt;
    auto r = handlers::handle_register_process(std::move(m));
    ASSERT_EQ(r.has_value(), c.accepted) << c.name << (r ? "" : ": " + r.error().debug());
    if (r) {
      EXPECT_EQ(r->reply, R"(["register_process","ack"])") << c.name;
      EXPECT_TRUE(r->events.empty()) << c.name;
    }
    EXPECT_EQ(recipe.get_pid(), c.accepted ? pid : first) << c.name;
    EXPECT_EQ(recipe.get_prompt().has_value(), !c.accepted) << c.name << ": the setup is reset on acceptance";
    // The first child is killed only if another process takes its place and force_kill_on_queue is
    // set. Without the setting it runs on, although the record now names the new process.
    if (c.first_killed) {
      EXPECT_TRUE(eventually([&] { return !process_alive(first); })) << c.name;
      EXPECT_EQ(recipe.get_status(), RecipeStatus::Killed) << c.name;
    } else {
      EXPECT_TRUE(process_alive(first)) << c.name << ": the first process still runs";
    }
    // a malformed payload changes nothing
    auto bad = handlers::handle_register_process(message("register_process", R"({"pid":-1})"));
    EXPECT_FALSE(bad) << c.name;
  }
}

TEST_F(RecipeControl, UpdateProcessTakesOnlyExactStatusTexts) {
  const auto recipe = state->setup(user).recipe();
  struct Case {
    const char* text;
    // The cases share one recipe, so order matters: "bogus" expects CommError because the case
    // before left it there. An unknown text is acknowledged like a valid one but changes no
    // status.
    RecipeStatus after;
  } cases[] = {{"complete", RecipeStatus::Complete}, {"Complete", RecipeStatus::Complete},
               {"comm error", RecipeStatus::CommError}, {"bogus", RecipeStatus::CommError}};
  for (const auto& c : cases) {
    // dump() adds the quotes that make the text a JSON string.
    auto r = handlers::handle_update_process_status(
        message("update_process", R"({"status":)" + kit::Value(c.text).dump() + "}", handlers::RecipeProcess{{"127.0.0.1", 1}}));
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->reply, R"(["update_process","ack"])") << c.text;
    EXPECT_EQ(recipe.get_status(), c.after) << c.text;
  }
  // A status that is not text is an error, unlike an unknown text, which still gets its ack.
  EXPECT_FALSE(handlers::handle_update_process_status(message("update_process", R"({"status":3})")));
  EXPECT_FALSE(handlers::handle_run_recipe(message("run_recipe", R"({"force":"yes"})"))) << "a malformed run";
}

}  // namespace
}  // namespace kt_app_lib
