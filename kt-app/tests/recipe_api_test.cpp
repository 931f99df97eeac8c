// The recipe run routes against the running server, over real sockets on 127.0.0.1 and
// a real SQLite file: queueing starts real python3 children (and refuses an active run
// unless forced), the status placeholder, the run's output read over several polls, and
// CSV files answering a pending input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/process.hpp"
#include "api_fixture.hpp"
#include "hostile_folder.hpp"
#include "kt_types/recipe.hpp"

namespace app::test {
namespace {

using common::user::UserId;
using kt_types::recipe::RecipeStatus;
using namespace std::chrono_literals;
using common::testing::process_alive;
using common::testing::process_state;

// A recipe that stays alive for a minute, so a test can look at its process while it runs. No test
// waits for it to end: the fixture's destructor stops what is left.
constexpr const char* kSleeper = "import time\ntime.sleep(60)\n";

// A JSON string of `text`.
std::string quoted(const std::string& text) { return kit::Value(text).dump(); }

// The JSON string at `path` of a reply, unquoted; "<none>" when it is not a string.
std::string string_at(const std::string& json, std::initializer_list<std::string_view> path) {
  auto v = kit::parse_json(json);
  if (!v) return "<not json>";
  const kit::Value* cur = &*v;
  for (auto key : path) {
    cur = cur->is_object() ? cur->find(key) : nullptr;
    if (!cur) return "<none>";
  }
  return cur->is_string() ? cur->as_string() : "<none>";
}

// The lambda copies `python`, because the options carry it out of this function and the parameter
// is gone by then. With nullopt the setting is cleared, which RecipeApiWithoutPython relies on.
RouteApiOptions with_python(std::optional<std::string> python) {
  RouteApiOptions o;
  o.settings = [python](common::system::SystemSettings& s) { s.settings.recipe.python_path = python; };
  return o;
}

// One multipart part's header lines.
std::string part(const std::string& disposition, const std::string& type = "") {
  std::string h = "Content-Disposition: form-data; " + disposition;
  // Without a type the Content-Type line is left out altogether, not sent empty; the input test
  // needs such a part.
  if (!type.empty()) h += "\r\nContent-Type: " + type;
  return h;
}

// Tests act on two sides: the helpers that return an HttpReply go through the server's routes with
// a user's cookie, while recipe_of reaches the same server's state directly, to prepare a recipe
// and to check what a request really stored.
class RecipeApi : public SignedInApi {
 protected:
  // The python path has to be settled here, since the base class takes the settings as a
  // constructor argument. The derived fixtures pass nullopt or a path that does not exist.
  explicit RecipeApi(std::optional<std::string> python = "python3") : SignedInApi("recipe", with_python(python)) {}
  // The recipe children go with the test, before the server and the folder.
  ~RecipeApi() override { state->shutdown(); }

  // The path user and this id must name the same person: a test that queues for `me` looks at
  // UserId::user(jo), and one that queues for "L" looks at UserId::lab().
  kt_types::recipe::UserRecipe recipe_of(const UserId& user) { return state->setup(user).recipe(); }
  HttpReply queue(const std::string& user, const std::string& cookie, const std::string& body) {
    return post("/api/app/recipe/queue/" + user, cookie, body);
  }
  HttpReply data(const std::string& user, const std::string& cookie, const std::string& body) {
    return post("/api/app/recipe/data/" + user, cookie, body);
  }
  // Each pair is a part's header lines, as built by part(), and then its content. An empty list
  // sends a form without parts.
  HttpReply input(const std::string& user, const std::string& cookie,
                  const std::vector<std::pair<std::string, std::string>>& parts) {
    return post_form("/api/app/recipe/input/" + user, cookie, parts);
  }
  // A pending table input of `user`.
  void ask_for_table(const UserId& user, bool pause) {
    kt_types::recipe::Input in;
    in.message = "a table please";
    in.input_type = kt_types::recipe::InputType::Table;
    // With true, an upload that answers the input also resumes the paused run, as
    // InputResumesARecipePausedForIt checks; the CSV cases pass false, as they have no run.
    in.pause_recipe = pause;
    recipe_of(user).set_input(in);
  }
  std::string input_value(const UserId& user) {
    const auto v = recipe_of(user).get_input_value();
    return v ? v->dump() : "<none>";
  }
  // The whole body is compared as text, so the order of the keys and the spacing are part of what
  // the tests hold fixed.
  static std::string queued_reply(const std::string& user) {
    return R"({"data":{"active_recipe":0},"message":"queued recipe for user: )" + user + R"(","status":"success"})";
  }
  // A refusal still comes with HTTP status 200; code 12 and active_recipe 1 in the body are what
  // tell it from a queued run.
  static std::string refused_reply(const std::string& user) {
    return R"({"data":{"active_recipe":1},"message":"a recipe is active for user: )" + user +
           R"(","error":{"code":12,"message":"recipe is active"},"status":"error"})";
  }
};

// Runs 3 routes against 8 pairs of signed-in user and path user, 24 requests in all. A user may
// act on the own sandbox and on the lab, the administrator also on another's sandbox.
TEST_F(RecipeApi, PathUserRuleOnEveryRoute) {
  ASSERT_NE(port, 0);
  const std::string me = std::to_string(jo), kims = std::to_string(kim);
  struct Route {
    const char* name;
    std::function<HttpReply(const std::string&, const std::string&)> call;
  };
  // The bodies are harmless but acceptable to their route: "{}" queues without code, so no child
  // starts, and "{}" asks for no output.
  const Route routes[] = {
      {"queue", [&](const std::string& u, const std::string& c) { return queue(u, c, "{}"); }},
      {"data", [&](const std::string& u, const std::string& c) { return data(u, c, "{}"); }},
      {"input", [&](const std::string& u, const std::string& c) {
         // A readable CSV is needed here: a form without one is answered with 500, which would
         // fail the Served rows and look like a bad user id.
         return input(u, c, {{part(R"(name="file"; filename="t.csv")", "text/csv"), "a\n1\n"}});
       }},
  };
  struct Case {
    const char* who;
    std::string cookie, user;
    // Refused means a well-formed id that this user may not use; BadUserId means path text that is
    // no user id at all. The lab is the capital "L" only.
    enum { Served, Refused, BadUserId } outcome;
  };
  const Case cases[] = {
      {"jo, own sandbox", jo_cookie, me, Case::Served},
      {"jo, the lab", jo_cookie, "L", Case::Served},
      {"jo, kim's sandbox", jo_cookie, kims, Case::Refused},
      {"kim, jo's sandbox", kim_cookie, me, Case::Refused},
      {"the administrator, jo's sandbox", admin_cookie, me, Case::Served},
      {"a lower-case lab", jo_cookie, "l", Case::BadUserId},
      {"a word", jo_cookie, "x", Case::BadUserId},
      {"a negative id", admin_cookie, "-1", Case::BadUserId},
  };
  for (const auto& r : routes) {
    for (const auto& c : cases) {
      const auto reply = r.call(c.user, c.cookie);
      const std::string what = std::string(r.name) + ", " + c.who;
      // The two failures differ in HTTP status: a refusal is 200 with error code 1, an id that
      // does not parse is 500 with an error status in the body.
      switch (c.outcome) {
        case Case::Served:
          EXPECT_EQ(reply.status, 200u) << what << ": " << reply.body;
          EXPECT_EQ(code_of(reply), 0) << what << ": " << reply.body;
          EXPECT_EQ(at(reply.body, {"status"}), "\"success\"") << what << ": " << reply.body;
          break;
        case Case::Refused:
          EXPECT_EQ(reply.status, 200u) << what;
          EXPECT_EQ(reply.body, R"({"error":{"code":1,"message":"unauthorized"},"status":"error"})") << what;
          break;
        case Case::BadUserId:
          EXPECT_EQ(reply.status, 500u) << what << ": " << reply.body;
          EXPECT_EQ(at(reply.body, {"status"}), "\"error\"") << what << ": " << reply.body;
          break;
      }
    }
  }
  // The loop sent "{}", which could not show whether a refused request stores its code. This one
  // carries code, and Kim's recipe must still have none afterwards.
  EXPECT_EQ(code_of(queue(kims, jo_cookie, R"j({"code":"print(1)"})j")), 1);
  EXPECT_EQ(recipe_of(UserId::user(static_cast<std::uint32_t>(kim))).get_code(), std::nullopt)
      << "a refused queue stores no code";

  // The path exists but takes only POST, so a GET gets 405 and an Allow header, not 404.
  auto wrong = request(port, "GET", "/api/app/recipe/queue/L", {jo_cookie});
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(wrong.header("allow"), "POST");
}

// The route echoes the decoded query text and does not parse it as a user id: "abc" is answered
// like "7", and "a%20b+c" comes back as "a b c".
TEST_F(RecipeApi, StatusIsAlwaysZeroWithTheQueryText) {
  ASSERT_NE(port, 0);
  // A run that is really active changes nothing in the answer.
  ASSERT_TRUE(recipe_of(UserId::user(7)).update_status("running"));
  // An empty user_id counts as present and gets 200; one that is left out gets 500. Giving it
  // twice fails earlier, while the query is read, with 400 and a plain text body.
  struct Case {
    std::string query;
    unsigned status;
    std::string body;
  } cases[] = {
      {"?user_id=7", 200, R"({"data":{"recipe":{"active":0,"status":0}},"message":"fetched recipe status for user: 7","status":"success"})"},
      {"?user_id=abc", 200, R"({"data":{"recipe":{"active":0,"status":0}},"message":"fetched recipe status for user: abc","status":"success"})"},
      {"?user_id=L", 200, R"({"data":{"recipe":{"active":0,"status":0}},"message":"fetched recipe status for user: L","status":"success"})"},
      {"?user_id=9999&other=1", 200, R"({"data":{"recipe":{"active":0,"status":0}},"message":"fetched recipe status for user: 9999","status":"success"})"},
      {"?user_id=", 200, R"({"data":{"recipe":{"active":0,"status":0}},"message":"fetched recipe status for user: ","status":"success"})"},
      {"?user_id=a%20b+c", 200, R"({"data":{"recipe":{"active":0,"status":0}},"message":"fetched recipe status for user: a b c","status":"success"})"},
      {"?user_id=1&user_id=2", 400, "Query deserialize error: duplicate field `user_id`"},
      {"?user_id=%FF", 200,  // not UTF-8: the replacement character stands for it
       R"({"data":{"recipe":{"active":0,"status":0}},"message":"fetched recipe status for user: )"
       "\xEF\xBF\xBD" R"(","status":"success"})"},
      {"", 500, R"j({"message":"Generic(\"Missing user_id\")","status":"error"})j"},
      {"?other=7", 500, R"j({"message":"Generic(\"Missing user_id\")","status":"error"})j"},
  };
  for (const auto& c : cases) {
    auto r = get("/api/app/recipe/status" + c.query, kim_cookie);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.query;
    }
  }
  // The placeholder still needs a signed-in user: without a cookie the answer is the unauthorized
  // error, not the zeros.
  auto anonymous = request(port, "GET", "/api/app/recipe/status?user_id=7");
  EXPECT_EQ(anonymous.body, R"({"error":{"code":1,"message":"unauthorized"},"status":"error"})");
}

// Running, paused and estopped count as active; the other seven states do not and let a new run in
// without force. Among the values tried, only true and the number 1 force; false, 0, 2, null and
// the strings "yes" and "1" leave the refusal standing and are not rejected as bad input.
TEST_F(RecipeApi, AnActiveRecipeRefusesTheQueueUnlessForced) {
  ASSERT_NE(port, 0);
  const std::string me = std::to_string(jo);
  const UserId user = UserId::user(static_cast<std::uint32_t>(jo));
  const auto recipe = recipe_of(user);
  struct Case {
    const char* status;
    const char* force;  // the JSON of "force"; nullptr: left out
    bool refused;
  } cases[] = {
      {"running", nullptr, true},   {"paused", nullptr, true},      {"estopped", nullptr, true},
      {"running", "false", true},   {"running", "0", true},         {"running", "2", true},
      {"paused", "\"yes\"", true},  {"estopped", "null", true},     {"running", "\"1\"", true},
      {"running", "true", false},   {"paused", "1", false},         {"estopped", "true", false},
      {"queued", nullptr, false},   {"fresh", nullptr, false},      {"complete", nullptr, false},
      {"failed", nullptr, false},   {"killed", nullptr, false},     {"comm error", "0", false},
      {"compilation error", nullptr, false},
  };
  // Gives each case its own code, so that a value left by an earlier case cannot pass for the one
  // just queued.
  int n = 0;
  for (const auto& c : cases) {
    const std::string what = std::string(c.status) + ", force " + (c.force ? c.force : "absent");
    // A known old code and a status set by hand start each case. No process has to stand behind
    // the status: the refusal goes by the stored state.
    recipe.set_code("old");
    ASSERT_TRUE(recipe.update_status(c.status)) << what;
    const auto pid_before = recipe.get_pid();
    const std::string code = "n = " + std::to_string(++n);
    std::string body = R"({"code":)" + quoted(code);
    // Appended as raw JSON, so each value keeps its own type. The tenth case sends {"code":"n =
    // 10","force":true}, while "\"1\"" arrives as a string and null as null.
    if (c.force) body += std::string(R"(,"force":)") + c.force;
    body += "}";
    auto r = queue(me, jo_cookie, body);
    EXPECT_EQ(r.status, 200u) << what;
    EXPECT_EQ(r.body, c.refused ? refused_reply(me) : queued_reply(me)) << what;
    EXPECT_EQ(recipe.get_code(), c.refused ? "old" : code) << what;
    // A refusal must leave everything as it was: code, pid and status.
    if (c.refused) {
      EXPECT_EQ(recipe.get_pid(), pid_before) << what << ": nothing started";
      EXPECT_EQ(kt_types::recipe::to_text(recipe.get_status()), c.status) << what;
    } else {
      // A pid alone proves nothing, since an earlier case may have left one; it must also differ
      // from the one read before the request.
      EXPECT_TRUE(recipe.get_pid() && recipe.get_pid() != pid_before) << what << ": a child started";
    }
  }

  // Bodies that are not the payload never reach the queue.
  struct Bad {
    std::string content_type, body;
    // Empty means that only the status is compared. The column is where the reader stopped: in
    // {"code":"x","code":"y"} the second key's closing quote is character 18.
    std::string reply;
  } bad[] = {
      {"application/json", R"({"code":"x","code":"y"})", "Json deserialize error: duplicate field `code` at line 1 column 18"},
      {"application/json", R"({"code":5})", ""},
      {"application/json", "[", ""},
      {"text/plain", "{}", "Content type error"},
  };
  recipe.set_code("old");
  for (const auto& b : bad) {
    // Goes through request() because each case picks its own Content-Type; the last one is valid
    // JSON that fails on its type alone.
    auto r = request(port, "POST", "/api/app/recipe/queue/" + me, {jo_cookie, "Content-Type: " + b.content_type}, b.body);
    EXPECT_EQ(r.status, 400u) << b.body;
    if (!b.reply.empty()) {
      EXPECT_EQ(r.body, b.reply) << b.body;
    }
  }
  // One check after the loop is enough: had any of the four bodies been stored, "old" would be
  // gone.
  EXPECT_EQ(recipe.get_code(), "old");
}

TEST_F(RecipeApi, QueueStartsAPythonChildAndForceReplacesIt) {
  ASSERT_NE(port, 0);
  const std::string me = std::to_string(jo);
  const UserId user = UserId::user(static_cast<std::uint32_t>(jo));
  const auto recipe = recipe_of(user);
  // The name turns up in the audit row checked below; the lab recipe further down has none and is
  // logged as 'unknown'.
  recipe.set_name("mix");

  auto first = queue(me, jo_cookie, R"({"code":)" + quoted(kSleeper) + "}");
  EXPECT_EQ(first.body, queued_reply(me));
  const auto pid = recipe.get_pid().value_or(0);
  ASSERT_TRUE(process_alive(pid)) << "the recipe runs as a child";
  // Must come before the log texts are read: the reply can arrive before the row is written, and
  // the query for its detail would then find nothing.
  ASSERT_TRUE(wait_for([&] { return events("started recipe", jo) == 1; }, 10s)) << "written by a background job";
  EXPECT_EQ(events("queued recipe", jo), 1);
  EXPECT_EQ(text("SELECT detail FROM log_event WHERE event = 'queued recipe'"), "queued recipe 'mix' in sim mode");
  EXPECT_EQ(text("SELECT detail FROM log_event WHERE event = 'started recipe'"),
            "started recipe from queued state in sim mode with PID " + std::to_string(pid));

  // The recipe announced itself (the recipe port does that): now it is active.
  ASSERT_TRUE(recipe.update_status("running"));
  EXPECT_EQ(queue(me, jo_cookie, R"j({"code":"print(2)"})j").body, refused_reply(me));
  EXPECT_TRUE(process_alive(pid)) << "a refused queue leaves the run alone";
  EXPECT_EQ(recipe.get_code(), kSleeper);

  // Sends force without code, so the run that replaces the old one has to take its code from the
  // store.
  auto forced = queue(me, jo_cookie, R"({"force":1})");
  EXPECT_EQ(forced.body, queued_reply(me));
  // Polled, since the old process may take a moment to disappear after the reply.
  EXPECT_TRUE(wait_for([&] { return !process_alive(pid); }, 10s)) << "the old run is killed";
  const auto second = recipe.get_pid().value_or(0);
  EXPECT_NE(second, pid);
  EXPECT_TRUE(process_alive(second)) << "the stored code runs again";
  EXPECT_EQ(recipe.get_code(), kSleeper) << "no code in the body keeps the stored one";
  EXPECT_TRUE(wait_for([&] { return events("started recipe", jo) == 2; }, 10s));

  // The lab, queued by the administrator, without code: queued, nothing starts; the
  // audit row names the lab mode and the administrator.
  EXPECT_EQ(queue("L", admin_cookie, "{}").body, queued_reply("L"));
  EXPECT_EQ(recipe_of(UserId::lab()).get_pid(), std::nullopt);
  EXPECT_TRUE(wait_for([&] { return events("queued recipe", admin) == 1; }, 10s));
  EXPECT_EQ(text("SELECT detail FROM log_event WHERE event = 'queued recipe' AND user_id = " + std::to_string(admin)),
            "queued recipe 'unknown' in lab mode");
  // Read only after the wait for the queued row, so the background job has had time to write for
  // this request.
  EXPECT_EQ(events("started recipe", admin), 0);
}

// A recipe of 100 kB (over the small body limit, within what a recipe may hold) is
// queued like any other; a body over 8,000,000 bytes is refused with the error object
// and changes nothing.
TEST_F(RecipeApi, QueueTakesTheCodeOfALargeRecipe) {
  ASSERT_NE(port, 0);
  const std::string me = std::to_string(jo);
  const auto recipe = recipe_of(UserId::user(static_cast<std::uint32_t>(jo)));
  // The bulk is one comment line, so the text is still valid Python: 100,003 bytes for that line
  // with its newline and 27 for the sleeper.
  const std::string code = "# " + std::string(100'000, 'x') + "\n" + kSleeper;
  EXPECT_EQ(queue(me, jo_cookie, R"({"code":)" + quoted(code) + "}").body, queued_reply(me));
  EXPECT_EQ(recipe.get_code(), code);

  // The JSON around the code adds 21 bytes, so the body is 8,000,021 bytes long, just over the
  // limit. Force is set so that an active run cannot be the reason for the refusal.
  auto over = queue(me, jo_cookie, R"({"force":1,"code":)" + quoted(std::string(8'000'000, 'y')) + "}");
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, R"j({"message":"Http(\"request body over 8000000 bytes\")","status":"error"})j");
  EXPECT_EQ(recipe.get_code(), code);
}

// The settings name no python, or one that does not exist.
class RecipeApiWithoutPython : public RecipeApi {
 protected:
  RecipeApiWithoutPython() : RecipeApi(std::nullopt) {}
};
class RecipeApiMissingPython : public RecipeApi {
 protected:
  // A path is set here, so the settings check passes and the failure comes later, when the child
  // is started.
  RecipeApiMissingPython() : RecipeApi("/nonexistent/kt-python") {}
};

TEST_F(RecipeApiWithoutPython, QueueAnswersTheSettingsError) {
  ASSERT_NE(port, 0);
  const std::string me = std::to_string(jo);
  const auto recipe = recipe_of(UserId::user(static_cast<std::uint32_t>(jo)));
  auto r = queue(me, jo_cookie, R"j({"code":"print(1)"})j");
  EXPECT_EQ(r.status, 500u) << r.body;
  // Only the mention of python is checked, not the wording of the message.
  EXPECT_NE(r.body.find("python"), std::string::npos) << r.body;
  EXPECT_EQ(recipe.get_code(), "print(1)") << "the code is stored before the start";
  EXPECT_EQ(recipe.get_pid(), std::nullopt);
  // A queue without code succeeds when nothing is stored, as the lab case shows. The 500 here
  // therefore also proves that the first request's code is being tried again.
  EXPECT_EQ(queue(me, jo_cookie, "{}").status, 500u) << "the stored code cannot start either";
}

TEST_F(RecipeApiMissingPython, QueueAnswersTheStartError) {
  ASSERT_NE(port, 0);
  const std::string me = std::to_string(jo);
  const auto recipe = recipe_of(UserId::user(static_cast<std::uint32_t>(jo)));
  auto r = queue(me, jo_cookie, R"j({"code":"print(1)"})j");
  EXPECT_EQ(r.status, 500u) << r.body;
  // Code 2 is ENOENT, no such file. Only the beginning is compared; the rest of the message is
  // left open.
  EXPECT_TRUE(r.body.starts_with(R"({"message":"StdIO(Os { code: 2, kind: NotFound)")) << r.body;
  EXPECT_EQ(recipe.get_code(), "print(1)");
  EXPECT_EQ(recipe.get_pid(), std::nullopt);
  // Force does not get round a failed start: the stored code is tried again and fails in the same
  // way.
  EXPECT_EQ(queue(me, jo_cookie, R"({"force":true})").status, 500u);
}

TEST_F(RecipeApi, DataReadsARunsOutputOverPolls) {
  ASSERT_NE(port, 0);
  const std::string me = std::to_string(jo);
  const UserId user = UserId::user(static_cast<std::uint32_t>(jo));
  // 1,200,000 bytes of euro signs: the 1 MiB limit falls inside a character.
  constexpr std::size_t kSigns = 400'000;
  // Writes raw bytes through sys.stdout.buffer, so Python's text encoding plays no part. The
  // doubled backslashes leave \xe2\x82\xac for Python to read.
  const std::string code =
      "import sys\nsys.stdout.buffer.write(b'\\xe2\\x82\\xac' * " + std::to_string(kSigns) +
      ")\nsys.stdout.flush()\nsys.stderr.write('done\\n')\n";
  ASSERT_EQ(queue(me, jo_cookie, R"({"code":)" + quoted(code) + "}").body, queued_reply(me));
  const auto pid = recipe_of(user).get_pid().value_or(0);
  // The run has to be over before the first poll. The lengths and positions below hold only for
  // complete files.
  ASSERT_TRUE(wait_for([&] { return !process_alive(pid); }, 20s)) << "the recipe ends";
  std::string euros;
  for (std::size_t i = 0; i < kSigns; ++i) euros += "\xE2\x82\xAC";
  ASSERT_EQ(read_file(root / "temp" / me / "recipe.stdout"), euros);
  write_file(root / "local/logs" / me / "run.log", "step 1\n");

  // Every position starts at zero. The log entry also names its file; the other two need no name.
  std::string positions = R"({"log":{"size":0,"name":"run.log","modified":0},"stdout":{"size":0,"modified":0},"stderr":{"size":0,"modified":0}})";
  struct Poll {
    // A poll stops at the last whole character within 1 MiB. 1,048,576 is 3 times 349,525 plus 1,
    // so the first poll brings 349,525 signs, or 1,048,575 bytes; the second brings the remaining
    // 151,425 bytes and the third nothing.
    std::size_t out_bytes;   // the stdout text's length
    std::uint64_t position;  // the next stdout position
    const char* err;
    const char* log;
  } polls[] = {
      {1'048'575, 1'048'575, "done\n", "step 1\n"},
      {euros.size() - 1'048'575, euros.size(), "", ""},
      {0, euros.size(), "", ""},
  };
  std::string got;
  for (const auto& p : polls) {
    auto r = data(me, jo_cookie, positions);
    // Stops the test on a failure, because the next poll takes its positions from this reply.
    ASSERT_EQ(r.status, 200u) << r.body.substr(0, 200);
    EXPECT_EQ(string_at(r.body, {"message"}), "updated recipe data for user: " + me);
    const auto out = string_at(r.body, {"data", "stdout"});
    EXPECT_EQ(out.size(), p.out_bytes) << "poll at " << at(positions, {"stdout", "size"});
    EXPECT_EQ(at(r.body, {"data", "data", "stdout", "size"}), std::to_string(p.position));
    EXPECT_EQ(at(r.body, {"data", "data", "stdout", "name"}), "\"recipe.stdout\"");
    EXPECT_EQ(string_at(r.body, {"data", "stderr"}), p.err);
    EXPECT_EQ(string_at(r.body, {"data", "log"}), p.log);
    got += out;
    // The reply holds two things under "data": the new texts, and an inner "data" with the next
    // positions. The inner one is sent back unchanged, as a client would do, so its shape must
    // remain valid as a request.
    positions = at(r.body, {"data", "data"});
  }
  // Compared inside EXPECT_TRUE so that a failure prints two lengths and not more than a megabyte
  // of text.
  EXPECT_TRUE(got == euros) << "every byte once, in order (" << got.size() << " of " << euros.size() << ")";

  // Nothing asked for: every entry null.
  EXPECT_EQ(data(me, jo_cookie, "{}").body,
            R"({"data":{"data":{"log":null,"stdout":null,"stderr":null},"log":null,"stdout":null,"stderr":null},)"
            R"("message":"updated recipe data for user: )" + me + R"(","status":"success"})");
}

TEST_F(RecipeApi, DataRefusals) {
  ASSERT_NE(port, 0);
  const std::string me = std::to_string(jo);
  // Four bytes: the letter at 0 and the euro sign at 1 to 3. Position 2 below therefore falls
  // inside the sign.
  write_file(root / "temp" / me / "recipe.stdout", "a\xE2\x82\xAC");
  // Kim's file really exists, so the request for "../" and her folder cannot fail merely because
  // nothing is there.
  write_file(root / "local/logs" / std::to_string(kim) / "secret.log", "kim's");
  struct Case {
    const char* what;
    std::string content_type, body;
    unsigned status;
    // The column can be counted: in {"stdout":{"size":4}} the inner closing brace is character 20,
    // where the missing `modified` is noticed. Bodies that do not fit the payload get 400; a
    // well-formed request that cannot be served gets 500.
    std::string reply;  // empty: not compared
  } cases[] = {
      {"not JSON", "text/plain", "{}", 400, "Content type error"},
      {"broken JSON", "application/json", "{", 400, ""},
      {"a position without its time", "application/json", R"({"stdout":{"size":4}})", 400,
       "Json deserialize error: missing field `modified` at line 1 column 20"},
      {"a negative position", "application/json", R"({"stdout":{"size":-1,"modified":0}})", 400, ""},
      {"a log of another folder", "application/json",
       R"({"log":{"size":0,"name":"../)" + std::to_string(kim) + R"(/secret.log","modified":0}})", 500, ""},
      {"a position inside a character", "application/json", R"({"stdout":{"size":2,"modified":0}})", 500, ""},
  };
  for (const auto& c : cases) {
    auto r = request(port, "POST", "/api/app/recipe/data/" + me, {jo_cookie, "Content-Type: " + c.content_type}, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.what;
    }
    // Checked for every case, so that an error message may not quote the other user's log either.
    EXPECT_EQ(r.body.find("kim's"), std::string::npos) << c.what;
  }
}

// The recipe's output files and log lie in folders the recipe writes. A name swapped for
// a link to the program's own files in a loop is never read through; FIFOs in their place
// are refused at once, so the data requests that meet them hold no worker.
TEST_F(RecipeApi, DataNeverFollowsTheRecipesFiles) {
  ASSERT_NE(port, 0);
  namespace hostile = ::common::test::hostile;
  const std::string me = std::to_string(jo);
  // Lies outside both folders the requests read from, so its text can reach a reply only through a
  // followed link.
  const auto secret = root / "local" / "secret.txt";
  write_file(secret, "secret");
  const auto out = root / "temp" / me / "recipe.stdout";
  const auto err = root / "temp" / me / "recipe.stderr";
  const auto log = root / "local" / "logs" / me / "run.log";
  write_file(out, "plain");
  write_file(log, "plain");
  const std::string positions =
      R"({"log":{"size":0,"name":"run.log","modified":0},"stdout":{"size":0,"modified":0}})";
  for (const auto& file : {out, log}) {
    hostile::Swapper swapper(hostile::Swapper::Kind::File, file, secret);
    ASSERT_TRUE(swapper.running());
    // Each of the two files gets at most 2000 requests or 5 seconds, whichever ends first, which
    // bounds the test on a slow machine.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < deadline; ++i) {
      auto r = data(me, jo_cookie, positions);
      // Only the text is checked, not the status: what a request meets depends on the moment of
      // the swap.
      ASSERT_EQ(r.body.find("secret"), std::string::npos) << file << ", try " << i;
    }
    // The swapper must be stopped before the name is removed and written again, or it could put a
    // link back over the plain file.
    swapper.stop();
    stdfs::remove(file);
    write_file(file, "plain");
  }

  std::vector<stdfs::path> fifos;
  for (const auto& f : {out, err}) {
    // The old file has to go first, since a FIFO cannot be created over an existing name. Removing
    // a name that is not there is no error.
    stdfs::remove(f);
    std::string why;
    ASSERT_TRUE(hostile::make_special(hostile::Special::Fifo, f, why)) << why;
    fifos.push_back(f);
  }
  const std::string both = R"({"stdout":{"size":0,"modified":0},"stderr":{"size":0,"modified":0}})";
  std::vector<std::thread> askers;
  // Nobody writes to the FIFOs, so an ordinary blocking open for reading would wait without end.
  // Eight requests at once would then tie up workers, and the timed login would show it.
  for (int i = 0; i < 8; ++i) askers.emplace_back([&] { (void)data(me, jo_cookie, both); });
  const auto start = std::chrono::steady_clock::now();
  auto in = login("admin", kAdminPassword);
  const auto took = std::chrono::steady_clock::now() - start;
  // On a server whose workers are stuck, a writer for each FIFO lets them go.
  for (const auto& f : fifos) {
    // Non-blocking, so the test itself cannot hang: with no reader waiting the open fails at once.
    // If a reader is stuck, the open succeeds and the close gives it an end of file.
    const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  // Joined before the checks, and after the writers that free a stuck request. The threads use
  // this test's locals by reference.
  for (auto& t : askers) t.join();
  EXPECT_EQ(code_of(in), 0) << in.body;
  EXPECT_LT(took, 3s) << "the administrator's login waited for a worker";
}

TEST_F(RecipeApi, InputTakesCsvFilesOnly) {
  ASSERT_NE(port, 0);
  const std::string me = std::to_string(jo);
  const UserId user = UserId::user(static_cast<std::uint32_t>(jo));
  const std::string ok = R"({"message":"uploaded user recipe input for: )" + me + R"(","status":"success"})";
  const std::string csv_file = part(R"(name="file"; filename="t.csv")", "text/csv");

  std::string big = "a,b\n";
  // 20,000 rows after the header make 237,784 bytes, so the upload arrives in several pieces. Row
  // 7 is "7,x7" and is expected back as ["7","x7"]: numbers stay strings.
  for (int i = 0; i < 20'000; ++i) big += std::to_string(i) + ",x" + std::to_string(i) + "\n";
  std::string big_rows = R"([["a","b"])";
  for (int i = 0; i < 20'000; ++i) big_rows += R"(,[")" + std::to_string(i) + R"(","x)" + std::to_string(i) + R"("])";
  big_rows += "]";

  const std::string none_found =
      R"j({"message":"Generic(\"no CSV part was found: send the file as a form part with a file name ending in .csv )j"
      R"j(and the type text/csv\")","status":"error"})j";
  // The accepted files all have a name ending in .csv and one of five types; letter case and
  // parameters after the type make no difference. The header line is kept as the first row, and a
  // byte-order mark is dropped.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> parts;
    unsigned status;
    // Files are stored one after another as they are read: a second good file replaces the first,
    // while a bad one fails the request but leaves the earlier table in place. "a,b\n1,2,3\n" is
    // bad because its rows differ in length.
    std::string value;  // the input's value afterwards
    std::string reply = {};  // when not the success reply or empty
  } cases[] = {
      {"a CSV file", {{csv_file, "a,b\n1,2\n"}}, 200, R"([["a","b"],["1","2"]])"},
      {"parameters after the subtype", {{part(R"(name="f"; filename="t.csv")", "Text/CSV; charset=utf-8"), "c\n3\n"}}, 200,
       R"([["c"],["3"]])"},
      {"a .csv file as Windows browsers type it", {{part(R"(name="f"; filename="T.CSV")", "application/vnd.ms-excel"), "c\n3\n"}},
       200, R"([["c"],["3"]])"},
      {"a .csv file as application/csv", {{part(R"(name="f"; filename="t.csv")", "application/csv"), "c\n3\n"}}, 200,
       R"([["c"],["3"]])"},
      {"a .csv file as text/x-csv", {{part(R"(name="f"; filename="t.csv")", "text/x-csv"), "c\n3\n"}}, 200,
       R"([["c"],["3"]])"},
      {"a .csv file as plain text", {{part(R"(name="f"; filename="t.csv")", "text/plain; charset=utf-8"), "c\n3\n"}}, 200,
       R"([["c"],["3"]])"},
      {"a spreadsheet export with a byte-order mark", {{csv_file, "\xEF\xBB\xBF" "name,dose\r\nA,1\r\n"}}, 200,
       R"([["name","dose"],["A","1"]])"},
      {"plain text not named .csv: none found", {{part(R"(name="f"; filename="t.txt")", "text/plain"), "x\n1\n"}}, 500,
       "<none>", none_found},
      {"a spreadsheet type not named .csv: none found",
       {{part(R"(name="f"; filename="t.xls")", "application/vnd.ms-excel"), "x\n1\n"}}, 500, "<none>", none_found},
      {"a .csv name of another type: none found", {{part(R"(name="f"; filename="t.csv")", "image/png"), "x\n1\n"}}, 500,
       "<none>", none_found},
      {"a CSV part without a file name: none found", {{part(R"(name="f")", "text/csv"), "x\n1\n"}}, 500, "<none>",
       none_found},
      {"a part without a type: none found", {{part(R"(name="f"; filename="t.csv")"), "x\n1\n"}}, 500, "<none>",
       none_found},
      {"no part at all", {}, 500, "<none>", none_found},
      {"a skipped part beside a CSV file", {{part(R"(name="note")"), "hello"}, {csv_file, "a\n1\n"}}, 200,
       R"([["a"],["1"]])"},
      {"two CSV files: the second stays", {{csv_file, "a\n1\n"}, {csv_file, "b\n2\n"}}, 200, R"([["b"],["2"]])"},
      {"a CSV that does not read", {{csv_file, "a,b\n1,2,3\n"}}, 500, "<none>"},
      {"a good file, then a bad one: the first stays", {{csv_file, "a\n1\n"}, {csv_file, "a,b\n1\n1,2\n"}}, 500,
       R"([["a"],["1"]])"},
      {"a file larger than a network read", {{csv_file, big}}, 200, big_rows},
  };
  for (const auto& c : cases) {
    ask_for_table(user, false);
    auto r = input(me, jo_cookie, c.parts);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(r.body, ok) << c.what;
    } else if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.what;
    }
    // EXPECT_TRUE with a shortened text keeps the 20,000-row table out of a failure message.
    EXPECT_TRUE(input_value(user) == c.value) << c.what << ": " << input_value(user).substr(0, 200);
    recipe_of(user).clear_input();
  }

  // Without a pending input nothing is stored, yet the file is still read.
  EXPECT_EQ(input(me, jo_cookie, {{csv_file, "a\n1\n"}}).body, ok);
  EXPECT_EQ(recipe_of(user).get_input(), std::nullopt);
  EXPECT_EQ(input(me, jo_cookie, {{csv_file, "a,b\n1,2,3\n"}}).status, 500u) << "a bad CSV fails all the same";

  // Forms that do not read: the client's to fix, 400 with the error envelope.
  ask_for_table(user, false);
  auto not_a_form = request(port, "POST", "/api/app/recipe/input/" + me, {jo_cookie, "Content-Type: text/csv"}, "a\n1\n");
  EXPECT_EQ(not_a_form.status, 400u) << not_a_form.body;
  EXPECT_EQ(not_a_form.body, R"j({"message":"FormData(\"Could not find Content-Type header\")","status":"error"})j");
  // The closing "--xyz--" is absent, so the part has no end. Its CSV would read well by itself,
  // yet it must not be stored.
  auto cut = request(port, "POST", "/api/app/recipe/input/" + me,
                     {jo_cookie, "Content-Type: multipart/form-data; boundary=xyz"},
                     "--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"t.csv\"\r\n"
                     "Content-Type: text/csv\r\n\r\na\n1\n");
  EXPECT_EQ(cut.status, 400u) << cut.body;
  EXPECT_EQ(at(cut.body, {"status"}), R"("error")") << cut.body;
  // An input was pending for both requests, so a table taken from either form would show here.
  EXPECT_EQ(input_value(user), "<none>");
}

TEST_F(RecipeApi, InputResumesARecipePausedForIt) {
  ASSERT_NE(port, 0);
  const std::string me = std::to_string(jo);
  const UserId user = UserId::user(static_cast<std::uint32_t>(jo));
  ASSERT_EQ(queue(me, jo_cookie, R"({"code":)" + quoted(kSleeper) + "}").body, queued_reply(me));
  const auto pid = recipe_of(user).get_pid().value_or(0);
  ASSERT_TRUE(process_alive(pid));
  state->pause_recipe(std::nullopt, user);
  // T is the state Linux gives a process stopped by a signal. The stop may take effect a little
  // after the call, hence the wait.
  ASSERT_TRUE(wait_for([&] { return process_state(pid) == 'T'; }, 10s)) << "the child is stopped";
  ASSERT_EQ(recipe_of(user).get_status(), RecipeStatus::Paused);

  // Asked for only after the pause, so the recipe is already paused when the upload comes in.
  ask_for_table(user, true);
  auto r = input(me, jo_cookie, {{part(R"(name="file"; filename="t.csv")", "text/csv"), "a\n1\n"}});
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(input_value(user), R"([["a"],["1"]])");
  // The status has changed by the time the reply is here, while the process itself is given time
  // to wake.
  EXPECT_EQ(recipe_of(user).get_status(), RecipeStatus::Running);
  EXPECT_TRUE(wait_for([&] { return process_state(pid) != 'T'; }, 10s)) << "the child continues";
  // A process that had died would not be in state T either, so this check is what shows that it
  // continued.
  EXPECT_TRUE(process_alive(pid));
}

}  // namespace
}  // namespace app::test
