// The audit log routes and the activation of saved setups and recipes, against the
// running server over real sockets on 127.0.0.1 and a real SQLite file: paging and
// sorting of the whole log, the aged events and their one-shot download link, the two
// forwarding routes and where the requests they forward end; activation in a sandbox
// and in the lab, the refusals while a recipe runs, and every failed lookup.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <numeric>

#include "api_fixture.hpp"
#include "kt_events/events.hpp"

// Drives a running server over HTTP and checks what it answers against what it stored. A test
// seeds rows by SQL through its fixture where it needs them, sends requests with the cookie of one
// of three accounts, and compares the reply's JSON text, often including the order of keys.
// Effects are then read back by SQL, through another route, or from the server's state object,
// which the tests reach in the same process. The log fixture can replace the whole log table,
// while the activation fixture inserts saved rows in its constructor and owns the child processes
// it starts. Steps inside a test share one server and database, so later expectations often depend
// on earlier requests.
extern char** environ;

namespace app::test {
namespace {

using common::user::UserId;

// The whole numbers of the array at `path` (for objects: their "id"), in order.
std::vector<std::int64_t> ids_at(const std::string& json, std::initializer_list<std::string_view> path) {
  // An unreadable text, a missing key and a value that is no array all give the empty list, so an
  // expected empty list does not by itself prove that the array was there. The callers check other
  // keys of the same reply as well.
  std::vector<std::int64_t> out;
  auto v = kit::parse_json(json);
  if (!v) return out;
  const kit::Value* cur = &*v;
  for (auto key : path) {
    // A step into something that is no object gives null and ends the walk, so find is called on
    // objects alone.
    cur = cur->is_object() ? cur->find(key) : nullptr;
    if (!cur) return out;
  }
  if (!cur->is_array()) return out;
  for (const auto& item : cur->as_array()) {
    const kit::Value* n = item.is_object() ? item.find("id") : &item;
    if (!n) continue;
    // The parser keeps signed and unsigned whole numbers as separate kinds, so both are accepted
    // and brought to one type for comparison. An item of another kind is dropped, which shows up
    // as a list that is too short.
    if (n->kind() == kit::Value::Kind::UInt) out.push_back(static_cast<std::int64_t>(n->as_uint()));
    if (n->kind() == kit::Value::Kind::Int) out.push_back(n->as_int());
  }
  return out;
}

// A stored time `days` days and `seconds` seconds before now, in the stored form.
std::string ago(int days, int seconds = 0) {
  // The clock is read at every call, so two calls with the same arguments can differ by a second.
  // Days are plain blocks of 24 hours, with no regard to local time.
  const auto t = std::chrono::system_clock::now() - std::chrono::hours(24) * days - std::chrono::seconds(seconds);
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[40];
  // The offset is written as fixed text, which is right because gmtime_r breaks the time down in
  // UTC. The result has a fixed width of 25 characters, so comparing two of these texts also
  // compares their times.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// The path and query of an absolute URL of this server ("http://127.0.0.1:<port>...").
std::string local_target(const std::string& url, std::uint16_t port) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(url.starts_with(origin + "/")) << url;
  return url.starts_with(origin) ? url.substr(origin.size()) : url;
}

std::string unquote(const std::string& json_text) {
  // The values taken from a reply are JSON text, still with quotes and escapes. Parsing resolves
  // both, where cutting off the first and last character would leave escapes in a URL. Text that
  // is no JSON string comes back as it is.
  auto v = kit::parse_json(json_text);
  return v && v->is_string() ? v->as_string() : json_text;
}

// ---- the audit log ----------------------------------------------------------------------

class SystemLogsApi : public SignedInApi {
 protected:
  SystemLogsApi() : SignedInApi("system_logs") {}

  // The log holds exactly `rows`: (kind, event, timestamp, user_id or "NULL").
  struct Row {
    int kind;
    std::string event;
    std::string timestamp;
    std::string user;
  };
  // Ids are given out from 1 in the order of the vector, so the row at index i has id i + 1; the
  // aged test relies on this to get from an id back to its row. The texts are pasted between
  // single quotes and must hold none themselves. The user is pasted bare, so "NULL" becomes a real
  // NULL and a number stays a number.
  void replace_log(const std::vector<Row>& rows) {
    exec("DELETE FROM log_event");
    std::string sql;
    int id = 0;
    for (const auto& r : rows)
      sql += "INSERT INTO log_event (id, kind, event, detail, timestamp, user_id) VALUES (" + std::to_string(++id) + ", " +
             std::to_string(r.kind) + ", '" + r.event + "', NULL, '" + r.timestamp + "', " + r.user + ");";
    exec(sql);
  }
};

TEST_F(SystemLogsApi, PagedListSortsPagesAndCountsEveryRow) {
  ASSERT_NE(port, 0);
  // 45 events, one second apart (id 1 the oldest); their texts in another order
  // (id * 7 mod 45), so that the two sort columns give different lists.
  std::vector<Row> rows;
  // Since 7 and 45 share no factor, the 45 texts are all different and the order by event has no
  // ties: id 45 gives ev00, id 13 gives ev01 (91 mod 45) and id 1 gives ev07. Every third row is
  // of kind 1 and has no account.
  for (int id = 1; id <= 45; ++id) {
    char event[8];
    // Two digits with a leading zero make the order of the texts equal the order of the numbers;
    // without the padding ev10 would sort before ev2.
    std::snprintf(event, sizeof event, "ev%02d", (id * 7) % 45);
    // Id 1 lies 99 seconds and id 45 lies 55 seconds before the moment two days ago. A clock tick
    // during the loop only widens a gap, because later ids also have later times.
    rows.push_back({id % 3 == 0 ? 1 : 0, event, ago(2, 100 - id), id % 3 == 0 ? "NULL" : std::to_string(jo)});
  }
  replace_log(rows);
  std::vector<std::int64_t> newest(45), by_event(45);
  // Filling through the reverse iterators writes 1 into the last place, so the vector reads 45,
  // 44, down to 1.
  std::iota(newest.rbegin(), newest.rend(), 1);
  std::iota(by_event.begin(), by_event.end(), 1);
  // Ranks the ids by the same number that was printed into their texts, which gives the ascending
  // order by event.
  std::sort(by_event.begin(), by_event.end(), [](auto a, auto b) { return (a * 7) % 45 < (b * 7) % 45; });
  // Cuts n entries starting at from, with both ends held to the size of the list. Page 3 of 20 is
  // part(newest, 40, 20), which stops at the end and leaves ids 5 to 1.
  const auto part = [](const std::vector<std::int64_t>& all, std::size_t from, std::size_t n) {
    return std::vector<std::int64_t>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                     all.begin() + static_cast<long>(std::min(from + n, all.size())));
  };
  std::vector<std::int64_t> oldest(newest.rbegin(), newest.rend());

  // The table fixes how odd values are read. Page sizes of 0 and 5 become 10 and 500 becomes 100,
  // while 50 stays; page 0 becomes page 1. Order 0 is ascending and 7 is taken as 1, descending. A
  // sort key other than the lower-case event is echoed but sorts by time. The next page is the
  // page plus one even on the last page: page 3 of 45 rows names page 4. An aged value of 0 or 2
  // still gives the plain list.
  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
    std::string block;  // the pagination keys after "events"
  } cases[] = {
      {"", part(newest, 0, 20),
       R"("next_url":null,"prev_url":null,"next_page":2,"prev_page":0,"page":1,"per_page":20,"sort_key":null,)"
       R"("sort_order":1,"total_records":45,"total_pages":45)"},
      {"?per_page=5", part(newest, 0, 10), R"("page":1,"per_page":10,)"},
      {"?per_page=500", newest, R"("page":1,"per_page":100,)"},
      {"?per_page=0", part(newest, 0, 10), R"("page":1,"per_page":10,)"},
      {"?page=0", part(newest, 0, 20), R"("next_page":2,"prev_page":0,"page":1,)"},
      {"?page=1", part(newest, 0, 20), R"("next_page":2,"prev_page":0,"page":1,)"},
      {"?page=3", part(newest, 40, 20), R"("next_page":4,"prev_page":2,"page":3,)"},
      {"?page=9&per_page=10", {}, R"("page":9,"per_page":10,"sort_key":null,"sort_order":1,"total_records":45,)"},
      {"?sort_key=event&sort_order=0&per_page=50", by_event, R"("sort_key":"event","sort_order":0,)"},
      {"?sort_key=event", part(std::vector<std::int64_t>(by_event.rbegin(), by_event.rend()), 0, 20),
       R"("sort_key":"event","sort_order":1,)"},
      {"?sort_key=EVENT&sort_order=0", part(oldest, 0, 20), R"("sort_key":"EVENT","sort_order":0,)"},
      {"?sort_key=detail&sort_order=7", part(newest, 0, 20), R"("sort_key":"detail","sort_order":1,)"},
      {"?aged=2", part(newest, 0, 20), R"("page":1,"per_page":20,)"},
      {"?aged=0&page=2&other=x", part(newest, 20, 20), R"("page":2,)"},
  };
  // The whole table runs for a standard account and for the administrator, since the list does not
  // depend on the role or on whose events they are.
  for (const auto& who : {jo_cookie, admin_cookie}) {
    for (const auto& c : cases) {
      auto r = get("/api/system/logs" + c.query, who);
      EXPECT_EQ(r.status, 200u) << c.query << ": " << r.body;
      EXPECT_EQ(at(r.body, {"message"}), R"("successfully fetched system log events")") << c.query;
      EXPECT_EQ(ids_at(r.body, {"data", "events"}), c.ids) << c.query;
      // The block is searched for as one piece of raw text, so it checks the order of the keys and
      // their exact spelling along with the values.
      EXPECT_NE(r.body.find(c.block), std::string::npos) << c.query << ": " << r.body;
      EXPECT_EQ(at(r.body, {"data", "total_pages"}), "45") << "total_pages carries the record count: " << c.query;
    }
  }

  // A number that does not read is refused before anything is read.
  for (const char* bad : {"?page=x", "?per_page=-1", "?aged=", "?page=1&page=2", "?sort_order=99999999999"}) {
    // The list covers letters, a negative page size, an empty value, a parameter given twice and a
    // number too large for 32 bits. The repeated page is refused although both of its values are
    // readable numbers.
    auto r = get(std::string("/api/system/logs") + bad, jo_cookie);
    EXPECT_EQ(r.status, 400u) << bad << ": " << r.body;
  }
}

TEST_F(SystemLogsApi, EventsCarryTheirAccountName) {
  ASSERT_NE(port, 0);
  // The times are stored with the offset +00:00 and are expected back with a Z, so the reply
  // rewrites the ending. The second row has no account, which must give null for both the id and
  // the name.
  replace_log({{0, "login", "2026-01-02T03:04:05+00:00", std::to_string(jo)},
               {1, "hal restart", "2026-01-02T03:04:06+00:00", "NULL"}});
  // A row of an account that is gone (written while the database did not check).
  exec("PRAGMA foreign_keys = OFF; INSERT INTO log_event (id, kind, event, timestamp, user_id) "
       "VALUES (3, 0, 'logout', '2026-01-02T03:04:07+00:00', 9999)");
  // The detail is set afterwards because replace_log writes NULL there. Its quotes must come back
  // escaped in the JSON.
  exec("UPDATE log_event SET detail = 'a, \"quoted\" detail' WHERE id = 1");
  // The request comes from an account that owns none of these events, and still all three are
  // expected. Ascending order puts them in the order of their ids.
  auto r = get("/api/system/logs?sort_order=0", kim_cookie);
  EXPECT_EQ(at(r.body, {"data", "events"}),
            R"([{"id":1,"kind":0,"event":"login","detail":"a, \"quoted\" detail","timestamp":"2026-01-02T03:04:05Z",)"
            R"("user_id":)" + std::to_string(jo) + R"(,"username":"jo"},)"
            R"({"id":2,"kind":1,"event":"hal restart","detail":null,"timestamp":"2026-01-02T03:04:06Z",)"
            R"("user_id":null,"username":null},)"
            R"({"id":3,"kind":0,"event":"logout","detail":null,"timestamp":"2026-01-02T03:04:07Z",)"
            R"("user_id":9999,"username":null}])")
      << "an account that no longer exists has no name";
}

TEST_F(SystemLogsApi, AgedEventsComeWithAOneShotDownloadOfExactlyThem) {
  ASSERT_NE(port, 0);
  struct Case {
    std::string what;
    std::string purge_days;  // the settings column, "NULL" for the default
    std::vector<Row> rows;
    std::vector<std::int64_t> aged;
    // Both are compared as raw JSON text, so the number stands without quotes and the word with
    // them. A single day gives the word "day " with a trailing blank, every other age here gives
    // "days". An age of -1 is reported as 0, while the huge age is reported unchanged.
    std::string older_than, word;
  } cases[] = {
      {"the default age of 30 days",
       "NULL",
       {{0, "old", ago(31), std::to_string(jo)},
        {1, "recent", ago(29), "NULL"},
        {1, "ancient", "2001-01-01T00:00:00+00:00", "NULL"},
        {0, "now", ago(0), std::to_string(kim)}},
       {1, 3},
       "30",
       R"("days")"},
      {"one day", "1", {{0, "two days", ago(2), std::to_string(jo)}, {0, "now", ago(0), std::to_string(jo)}}, {1}, "1",
       R"("day ")"},
      {"nothing old enough", "30", {{0, "now", ago(0), std::to_string(jo)}}, {}, "30", R"("days")"},
      // Ages that give no cut-off: nothing counts as aged.
      {"a negative age",
       "-1",
       {{0, "old", ago(31), std::to_string(jo)}, {1, "ancient", "2001-01-01T00:00:00+00:00", "NULL"},
        {0, "now", ago(0), std::to_string(kim)}},
       {},
       "0",
       R"("days")"},
      {"an age before any calendar",
       "1000000000",
       {{0, "old", ago(31), std::to_string(jo)}, {1, "ancient", "2001-01-01T00:00:00+00:00", "NULL"}},
       {},
       "1000000000",
       R"("days")"},
  };
  for (const auto& c : cases) {
    // The log is replaced for every case, so the ids restart at 1 and the expected ids are
    // positions in this case's own rows.
    replace_log(c.rows);
    exec("DELETE FROM app_settings");
    exec("INSERT INTO app_settings (id, log_file_purge_days) VALUES (1, " + c.purge_days + ")");
    // The page has no effect on the aged form: the first case expects both of its ids although
    // page 3 of a paged list would hold nothing.
    auto r = get("/api/system/logs?aged=1&page=3", jo_cookie);
    EXPECT_EQ(r.status, 200u) << c.what << ": " << r.body;
    EXPECT_EQ(at(r.body, {"message"}), R"("successfully fetched aged system log events")") << c.what;
    // The order of the aged ids is not part of the expectation, so they are sorted before the
    // comparison.
    auto got = ids_at(r.body, {"data", "ids"});
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.aged) << c.what;
    EXPECT_EQ(at(r.body, {"data", "count"}), std::to_string(c.aged.size())) << c.what;
    EXPECT_EQ(at(r.body, {"data", "older_than"}), c.older_than) << c.what;
    EXPECT_EQ(at(r.body, {"data", "word"}), c.word) << c.what;
    EXPECT_EQ(at(r.body, {"data", "delete_url"}), R"("")") << c.what;
    // Position 1 is right behind the opening brace, so data must be the first key of the reply and
    // count the first key inside it.
    EXPECT_EQ(r.body.find(R"("data":{"count":)"), 1u) << "keys in their order: " << r.body;

    // The link leads, through the forwarding route, to a CSV of exactly these events.
    const auto link = local_target(unquote(at(r.body, {"data", "download_url"})), port);
    EXPECT_TRUE(link.starts_with("/api/system/logs/download?uuid=")) << c.what << ": " << link;
    // The redirect is followed by hand, one request per hop. Passing the forwarding route does not
    // spend the key, since the next request still gets the selection; fetching the CSV does.
    auto hop = get(link, jo_cookie);
    EXPECT_EQ(hop.status, 307u) << c.what;
    const auto csv = get(local_target(hop.header("location"), port), jo_cookie);
    EXPECT_EQ(csv.status, 200u) << c.what;
    EXPECT_EQ(csv.header("content-disposition"), R"(attachment; filename="log_events.csv")") << c.what;
    std::string expected;
    for (auto id : c.aged) {
      // Ids start at 1 and the vector at 0, hence the minus one.
      const auto& row = c.rows[static_cast<std::size_t>(id - 1)];
      // The first 19 characters are the time without its offset, so 2001-01-01T00:00:00+00:00 is
      // expected as 2001-01-01T00:00:00Z. An event without an account leaves the name empty, and
      // the line ends in a comma because the detail is NULL.
      expected += row.timestamp.substr(0, 19) + "Z," + row.event + "," +
                  (row.user == "NULL" ? "" : row.user == std::to_string(jo) ? "jo" : "kim") + ",\n";
    }
    auto lines = csv.body;
    // A selection with no events is expected as a wholly empty body, without the header line, so
    // the header is added only when there are rows.
    if (!expected.empty()) expected = "timestamp,event,username,detail\n" + expected;
    // The rows come in the store's order; compare them as a set of lines.
    const auto sorted_lines = [](const std::string& text) {
      std::vector<std::string> out;
      for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        // For a last line without a newline, end is npos and the length is far too large; substr
        // cuts it at the end of the text. The next statement then moves to the end and stops the
        // loop.
        out.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(sorted_lines(lines), sorted_lines(expected)) << c.what << ":\n" << lines;

    // The key is spent: the same link now stands for no selection, which is every event.
    auto again = get(local_target(get(link, jo_cookie).header("location"), port), jo_cookie);
    // One newline for the header and one for each row: the first case has four rows and gives 5.
    // In the case with nothing old enough the same link first gave an empty body and now gives 2
    // lines, so an empty selection and a spent key are different things.
    EXPECT_EQ(std::count(again.body.begin(), again.body.end(), '\n'), static_cast<long>(c.rows.size()) + 1) << c.what;
  }
}

TEST_F(SystemLogsApi, ForwardingRoutesRedirectToTheLabsLogs) {
  ASSERT_NE(port, 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    // The download route copies the query as it was written, with its percent escapes left
    // undecoded, and puts a question mark in the target even when there was no query. The batch
    // route drops the query.
    std::string method, target, location;
  } cases[] = {
      {"GET", "/api/system/logs/download?uuid=abc", "/api/users/L/logs/download?uuid=abc"},
      {"GET", "/api/system/logs/download", "/api/users/L/logs/download?"},
      {"GET", "/api/system/logs/download?", "/api/users/L/logs/download?"},
      {"GET", "/api/system/logs/download?uuid=a%20b&x=%2F&y", "/api/users/L/logs/download?uuid=a%20b&x=%2F&y"},
      {"POST", "/api/system/logs/batch", "/api/users/L/logs/batch"},
      {"POST", "/api/system/logs/batch?x=1", "/api/users/L/logs/batch"},
  };
  for (const auto& c : cases) {
    for (const auto& who : {jo_cookie, admin_cookie}) {
      // A 307 tells the client to repeat the same method with the same body, which is why the
      // batch can be forwarded at all; the ids travel in the body and not in the location.
      auto r = c.method == "GET" ? get(c.target, who) : post(c.target, who, R"({"method":"delete","ids":[1]})");
      EXPECT_EQ(r.status, 307u) << c.target << ": " << r.body;
      EXPECT_EQ(r.header("location"), origin + c.location) << c.target;
      EXPECT_EQ(r.body, "") << c.target;
    }
  }
  // The Host the request came through names the server in the link.
  auto other = send_raw(port, "GET /api/system/logs/download?uuid=1 HTTP/1.1\r\nHost: localhost:8000\r\n" + jo_cookie +
                                  "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(other.status, 307u) << other.body;
  EXPECT_EQ(other.header("location"), "http://localhost:8000/api/users/L/logs/download?uuid=1");
}

TEST_F(SystemLogsApi, OnlyAnAdministratorDeletesEventsThroughTheForwardedBatch) {
  ASSERT_NE(port, 0);
  replace_log({{0, "a", ago(1), std::to_string(jo)}, {0, "b", ago(1), std::to_string(jo)}, {1, "c", ago(1), "NULL"}});
  // The client repeats its POST with its body where the redirect points.
  const auto forwarded = [&](const std::string& cookie, const std::string& body) {
    auto hop = post("/api/system/logs/batch", cookie, body);
    EXPECT_EQ(hop.status, 307u) << hop.body;
    return post(local_target(hop.header("location"), port), cookie, body);
  };
  struct Case {
    std::string what;
    const std::string& cookie;
    std::string body;
    std::int64_t code;
    std::string message;
    // The cases run in order on the same log, so this is a running count. The first three leave
    // all 3 rows, then the administrator deletes ids 1 and 3 and one row stays.
    std::int64_t rows_after;
  } cases[] = {
      {"a standard user", jo_cookie, R"({"method":"delete","ids":[1,2]})", 1, "<none>", 3},
      {"another standard user", kim_cookie, R"({"method":"delete","ids":[3]})", 1, "<none>", 3},
      {"a download link needs no role", jo_cookie, R"({"method":"download","ids":[2]})", 0,
       R"("successfully generated download link")", 3},
      {"the administrator", admin_cookie, R"({"method":"delete","ids":[1,3]})", 0,
       R"("successfully deleted system log events")", 1},
  };
  for (const auto& c : cases) {
    auto r = forwarded(c.cookie, c.body);
    EXPECT_EQ(code_of(r), c.code) << c.what << ": " << r.body;
    EXPECT_EQ(at(r.body, {"message"}), c.message) << c.what;
    EXPECT_EQ(scalar("SELECT count(*) FROM log_event"), c.rows_after) << c.what;
  }
  // With one row left, its id shows that the right two were deleted: id 2 was named in the refused
  // delete and in the download, but not in the administrator's delete.
  EXPECT_EQ(scalar("SELECT id FROM log_event"), 2);
}

TEST_F(SystemLogsApi, EveryRouteNeedsASessionAndNoMore) {
  ASSERT_NE(port, 0);
  struct Case {
    std::string method, target;
    unsigned status;
  } cases[] = {
      {"GET", "/api/system/logs", 200},
      {"GET", "/api/system/logs?aged=1", 200},
      {"POST", "/api/system/logs/batch", 307},
      {"GET", "/api/system/logs/download", 307},
  };
  // A refusal for want of a session arrives with HTTP status 200 and shows only in the body, so a
  // check of the status alone would miss it.
  const std::string unauthorized = R"({"error":{"code":1,"message":"unauthorized"},"status":"error"})";
  for (const auto& c : cases) {
    for (const auto& [who, cookie] : {std::pair<std::string, std::string>{"nobody", ""}, {"jo", jo_cookie},
                                      {"the administrator", admin_cookie}}) {
      // The headers are put together here so that the caller without a session sends no cookie
      // line at all, rather than an empty one.
      std::vector<std::string> headers = {"Content-Type: application/json"};
      if (!cookie.empty()) headers.push_back(cookie);
      auto r = request(port, c.method, c.target, headers, c.method == "POST" ? "{}" : "");
      if (who == "nobody") {
        EXPECT_EQ(r.status, 200u) << c.target << ", " << who;
        EXPECT_EQ(r.body, unauthorized) << c.target << ", " << who;
        // Without a session even the forwarding routes must not redirect, so the target is not
        // revealed.
        EXPECT_FALSE(r.has("location")) << c.target << ", " << who;
      } else {
        EXPECT_EQ(r.status, c.status) << c.target << ", " << who << ": " << r.body;
        // The code is 0 when the reply carries no error, which also holds for the redirects with
        // their empty body.
        EXPECT_EQ(code_of(r), 0) << c.target << ", " << who << ": " << r.body;
      }
    }
  }
}

// ---- activation -------------------------------------------------------------------------

constexpr std::string_view kConnection =
    R"({"connection":{"type":"connection","t":1,"length_mm":0.0,"id_mm":0.0,"od_mm":0.0,)"
    R"("p0":{"pt":0,"pk":3,"i":0,"pos":null},"p1":{"pt":1,"pk":4,"i":2,"pos":"left"},"id":0}})";

// Holds the saved rows that the tests activate: jo's own setup, a nameless setup and a recipe, and
// a public and a private setup of kim. It also owns the processes that stand in for running
// recipes, so a test that fails halfway leaves none behind.
class ActivationApi : public SignedInApi {
 protected:
  ActivationApi() : SignedInApi("activation") {
    // The saved setup has one device, id 3, and one connection whose ends name devices 3 and 4.
    // The drawing names device 3 as well, so a change of that id can be followed in both the
    // drawing and the connections.
    const std::string setup = std::string(R"({"devices":{"3":{"name":"Pump","type":"peristaltic_pump","live":[{}]}},)") +
                              R"("connections":{"0":)" + std::string(kConnection) + "}}";
    const std::string drawing = R"({"devices":{"3":{"nodes":{}}}})";
    mine = insert("setup", "bench", "NULL", setup, drawing, false, jo);
    theirs_public = insert("setup", "shared", "NULL", setup, drawing, true, kim);
    theirs = insert("setup", "kims", "NULL", setup, drawing, false, kim);
    nameless = insert("setup", "NULL", "NULL", R"({"devices":{}})", "NULL", false, jo);
    brew = insert("recipe", "brew", "print(1)", setup, drawing, false, jo);
  }
  ~ActivationApi() override {
    // Waiting after the kill removes the ended process from the process table. The list must hold
    // only processes not yet waited for, since the system may give a reaped id to an unrelated
    // process; killed therefore takes its pid out.
    for (pid_t pid : children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::int64_t insert(const std::string& table, const std::string& name, const std::string& code,
                      const std::string& setup, const std::string& drawing, bool is_public, std::int32_t owner) {
    // The text NULL becomes the SQL keyword and anything else is put between single quotes, so the
    // values must hold no single quote. The code is used for the recipe table alone and ignored
    // for setups.
    const auto text = [](const std::string& s) { return s == "NULL" ? s : "'" + s + "'"; };
    exec("INSERT INTO " + table + " (name, " + (table == "recipe" ? "code, " : "") + "setup, sandbox_data, public, user_id) VALUES (" +
         text(name) + ", " + (table == "recipe" ? text(code) + ", " : "") + text(setup) + ", " + text(drawing) + ", " +
         (is_public ? "1" : "0") + ", " + std::to_string(owner) + ")");
    // The highest id is taken as that of the row just written, which holds as long as ids grow and
    // nothing else inserts into the table in between.
    return scalar("SELECT max(id) FROM " + table);
  }

  static std::string body(std::int64_t user, std::int64_t model, const std::string& mode, const std::string& rest = "") {
    // The rest is appended as raw text and has to start with its own comma: body(5, 2, "lab",
    // R"(,"force":true)") gives {"user_id":5,"model_id":2,"mode":"lab","force":true}.
    return R"({"user_id":)" + std::to_string(user) + R"(,"model_id":)" + std::to_string(model) + R"(,"mode":")" + mode +
           "\"" + rest + "}";
  }
  HttpReply activate_setup(const std::string& cookie, const std::string& json) {
    return post("/api/app/setup/activate", cookie, json);
  }
  HttpReply activate_recipe(const std::string& cookie, const std::string& json) {
    return post("/api/app/recipe/activate", cookie, json);
  }

  // A lab device as the device service adds it.
  void add_lab_device(std::uint8_t id, std::string_view kind, std::string name) {
    const kt_events::events::AddDeviceMessage m{UserId::lab(), id, common::device::kinds::DeviceMapping::from_name(kind, 1, 0),
                                                std::move(name), common::interface::Interface::Sim, {false},
                                                std::nullopt, std::nullopt};
    // The device goes straight into the server's state without a request. A failed assertion
    // leaves this helper only; the calling test goes on.
    ASSERT_TRUE(state->setup(UserId::lab()).add_device(m)) << kind;
  }

  // A process standing in for the user's running recipe (its status "running").
  pid_t run_recipe(const UserId& user) {
    // The argument array needs writable character pointers, so the texts are kept in strings that
    // live until the spawn. Sixty seconds is far longer than the five that killed waits, so the
    // process does not end by itself during that wait.
    std::string program = "/bin/sleep", seconds = "60";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    children.push_back(pid);
    // The process id and the status are set separately and both matter: the replies report the
    // status, and a forced recipe activation has to end the process with this id.
    state->set_recipe_pid(user, static_cast<std::uint32_t>(pid));
    EXPECT_TRUE(state->setup(user).recipe().update_status("running"));
    return pid;
  }
  // Whether `pid` ended by SIGKILL within a few seconds (it is then reaped).
  bool killed(pid_t pid) {
    int status = 0;
    // Polling without blocking lets a process that survives fail the test after five seconds
    // instead of holding it up. The call gives 0 while the child runs and its pid once it has
    // ended.
    const bool ended = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(5));
    if (!ended) return false;
    std::erase(children, pid);
    // Checking the signal tells a real kill from a sleep that ran to its end or was stopped by
    // another signal.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // Reads as the administrator, so one helper serves for any account and for the lab, whose name
  // in the path is L.
  std::string setup_of(const std::string& user) { return get("/api/app/setup/" + user, admin_cookie).body; }

  std::int64_t mine = 0, theirs_public = 0, theirs = 0, nameless = 0, brew = 0;
  std::vector<pid_t> children;
};

TEST_F(ActivationApi, ASavedSetupBecomesTheSandbox) {
  ASSERT_NE(port, 0);
  const std::string me = std::to_string(jo);
  // The posted link would turn device 3 into device 9 if it were applied. The check further down
  // that the connection still names 3 shows that sim mode leaves it out.
  auto r = activate_setup(jo_cookie, body(jo, mine, "sim", R"(,"device_links":[{"lab_device":{"device_id":9,"name":"x","type":"y"},)"
                                                           R"("sim_device":{"device_id":3,"name":"x","type":"y"}}])"));
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(at(r.body, {"message"}), "\"activated setup bench for user: " + me + "\"") << r.body;
  EXPECT_EQ(at(r.body, {"status"}), R"("success")");
  EXPECT_EQ(at(r.body, {"error"}), "<none>");
  EXPECT_EQ(at(r.body, {"data", "model", "id"}), std::to_string(mine));
  EXPECT_EQ(at(r.body, {"data", "model", "name"}), R"("bench")");
  EXPECT_EQ(at(r.body, {"data", "lab"}), "null");
  EXPECT_EQ(at(r.body, {"data", "device_links"}), "null") << "links are ignored in a sandbox";
  EXPECT_EQ(at(r.body, {"data", "recipe"}), R"({"status":"fresh","active":false})");
  EXPECT_EQ(at(r.body, {"data", "mode"}), R"("sim")");
  EXPECT_NE(r.body.find(R"({"data":{"model":{"id":)"), std::string::npos) << "keys in their order: " << r.body;
  EXPECT_NE(r.body.find(R"(,"lab":null,"device_links":null,"recipe":)"), std::string::npos) << r.body;

  // The sandbox holds the saved devices, connections and drawing; the lab is untouched.
  const auto sandbox = setup_of(me);
  EXPECT_NE(at(sandbox, {"data", "devices", "3"}), "<none>") << sandbox;
  EXPECT_NE(at(sandbox, {"data", "connections"}).find(R"("pk":3)"), std::string::npos) << "ids kept: " << sandbox;
  EXPECT_NE(at(sandbox, {"data", "session", "sandbox_data", "devices", "3"}), "<none>") << sandbox;
  EXPECT_NE(at(sandbox, {"data", "session_timestamp"}), "null") << "the session is stamped";
  EXPECT_EQ(at(setup_of("L"), {"data", "connections"}), "{}") << setup_of("L");

  // A row without a name is activated under the empty name; a recipe sets the code.
  auto unnamed = activate_setup(jo_cookie, body(jo, nameless, "sim"));
  // The two blanks in the expected message are the empty name between its neighbours.
  EXPECT_EQ(at(unnamed.body, {"message"}), "\"activated setup  for user: " + me + "\"") << unnamed.body;
  auto recipe = activate_recipe(jo_cookie, body(jo, brew, "sim"));
  EXPECT_EQ(at(recipe.body, {"message"}), "\"activated recipe brew for user: " + me + "\"") << recipe.body;
  EXPECT_EQ(at(recipe.body, {"data", "model", "code"}), R"j("print(1)")j") << recipe.body;
  // The reply shows the saved row, so the running state is asked directly whether the code and the
  // name really reached the account's recipe.
  EXPECT_EQ(state->setup(UserId::user(static_cast<std::uint32_t>(jo))).recipe().get_code(), "print(1)");
  EXPECT_EQ(state->setup(UserId::user(static_cast<std::uint32_t>(jo))).recipe().get_name(), "brew");
}

TEST_F(ActivationApi, WhoMayActivateWhat) {
  ASSERT_NE(port, 0);
  // One message serves for a bad user id, an absent model id, a row that does not exist and a
  // private row of somebody else. A caller therefore cannot learn from the reply whether a private
  // row exists.
  const std::string missing = R"j({"message":"Generic(\"Missing user_id\")","status":"error"})j";
  const std::string unauthorized = R"({"error":{"code":1,"message":"unauthorized"},"status":"error"})";
  const auto as_text = [](std::int64_t n) { return "\"" + std::to_string(n) + "\""; };
  // Joins two ready-made members and leaves out the comma when one is empty, so raw("", mine_id)
  // is still valid JSON.
  const auto raw = [](const std::string& user, const std::string& model) {
    return "{" + user + (user.empty() || model.empty() ? "" : ",") + model + R"(,"mode":"sim"})";
  };
  const std::string jo_id = R"("user_id":)" + std::to_string(jo);
  const std::string mine_id = R"("model_id":)" + std::to_string(mine);
  // Access to a row follows the user id in the body: the administrator reaches kim's private setup
  // when acting for kim, but not under the administrator's own id. A user id may come as a text of
  // digits, a model id may not. The id 4294967296 + jo would become jo if cut to 32 bits, so it
  // must be refused and not shortened.
  struct Case {
    std::string what;
    const std::string& cookie;
    std::string json;
    unsigned status;
    std::string reply;  // the whole body, or the message
  } cases[] = {
      {"one's own setup", jo_cookie, body(jo, mine, "sim"), 200, "\"activated setup bench for user: " + std::to_string(jo) + "\""},
      {"the user id as a text", jo_cookie,
       R"({"user_id":)" + as_text(jo) + "," + mine_id + R"(,"mode":"sim"})", 200,
       "\"activated setup bench for user: " + std::to_string(jo) + "\""},
      {"another account's public setup", jo_cookie, body(jo, theirs_public, "sim"), 200,
       "\"activated setup shared for user: " + std::to_string(jo) + "\""},
      {"another account's private setup", jo_cookie, body(jo, theirs, "sim"), 500, missing},
      {"a setup that does not exist", jo_cookie, body(jo, 424242, "sim"), 500, missing},
      {"acting for another account", jo_cookie, body(kim, theirs, "sim"), 200, unauthorized},
      {"the administrator for another account", admin_cookie, body(kim, theirs, "sim"), 200,
       "\"activated setup kims for user: " + std::to_string(kim) + "\""},
      {"the administrator's own id and a private row of another", admin_cookie, body(admin, theirs, "sim"), 500, missing},
      {"no user id", jo_cookie, raw("", mine_id), 500, missing},
      {"a null user id", jo_cookie, raw(R"("user_id":null)", mine_id), 500, missing},
      {"a fractional user id", jo_cookie, raw(R"("user_id":7.5)", mine_id), 500, missing},
      {"a user id that is no number", jo_cookie, raw(R"("user_id":"7a")", mine_id), 500, missing},
      {"a boolean user id", jo_cookie, raw(R"("user_id":true)", mine_id), 500, missing},
      {"a negative user id", admin_cookie, raw(R"("user_id":-1)", mine_id), 500, missing},
      {"a user id that would wrap onto an account", admin_cookie,
       raw(R"("user_id":)" + std::to_string(4294967296LL + jo), mine_id), 500, missing},
      {"no model id", jo_cookie, raw(jo_id, ""), 500, missing},
      {"a null model id", jo_cookie, raw(jo_id, R"("model_id":null)"), 500, missing},
      {"a model id that is no number", jo_cookie, raw(jo_id, R"("model_id":"1")"), 400, ""},
      {"no mode", jo_cookie, "{" + jo_id + "," + mine_id + "}", 500, ""},
      {"a mode in capitals", jo_cookie, body(jo, mine, "Lab"), 500, ""},
      {"a mode with a blank", jo_cookie, body(jo, mine, " lab"), 500, ""},
      {"a body that is no JSON", jo_cookie, "{user_id", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = activate_setup(c.cookie, c.json);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // A reply that starts with a brace is compared as the whole body, any other as the message;
    // messages start with a quote, so the two cannot be confused. An empty one means that only the
    // status is checked.
    if (c.reply.starts_with("{")) {
      EXPECT_EQ(r.body, c.reply) << c.what;
    } else if (!c.reply.empty()) {
      EXPECT_EQ(at(r.body, {"message"}), c.reply) << c.what << ": " << r.body;
    }
  }
  // The mode is checked before anything changes.
  auto lab_before = setup_of("L");
  // The lab is read just before this post, so the comparison covers this one request. A lenient
  // reading of "Lab" as lab would show up here as a wrong message.
  auto capital = activate_setup(jo_cookie, body(jo, mine, "Lab"));
  EXPECT_NE(at(capital.body, {"message"}).find("InvalidMode"), std::string::npos) << capital.body;
  EXPECT_EQ(setup_of("L"), lab_before);

  // Without a session nothing is read.
  for (const char* path : {"/api/app/setup/activate", "/api/app/recipe/activate"}) {
    auto r = request(port, "POST", path, {"Content-Type: application/json"}, body(jo, mine, "sim"));
    EXPECT_EQ(r.body, unauthorized) << path;
  }
}

TEST_F(ActivationApi, TheLabIsLinkedInTwoSteps) {
  ASSERT_NE(port, 0);
  // The saved device 3 has the type and name of lab device 1, and the valve has no counterpart in
  // the saved setup. The proposal therefore holds one pair, and the valve appears only among the
  // lab's devices.
  add_lab_device(1, "peristaltic_pump", "Pump");
  add_lab_device(2, "pinch_valve", "Valve");
  const auto lab_before = setup_of("L");
  const std::string proposal =
      R"([{"lab_device":{"device_id":1,"name":"Pump","type":"peristaltic_pump"},)"
      R"("sim_device":{"device_id":3,"name":"Pump","type":"peristaltic_pump"}}])";

  // First step: the proposal, and nothing changes; also for a forced post.
  for (const std::string rest : {"", R"(,"force":true)"}) {
    // Without device_links a lab activation stops at the proposal, and force does not skip that
    // step. The client has to send the links back to go on.
    auto r = activate_setup(jo_cookie, body(jo, mine, "lab", rest));
    EXPECT_EQ(r.status, 200u) << rest << ": " << r.body;
    EXPECT_EQ(at(r.body, {"message"}), R"("no recipe is active for L...")") << rest;
    EXPECT_EQ(at(r.body, {"status"}), R"("success")") << rest;
    EXPECT_EQ(at(r.body, {"data", "device_links"}), proposal) << rest;
    EXPECT_NE(at(r.body, {"data", "lab", "1"}), "<none>") << "the lab's devices: " << r.body;
    EXPECT_NE(at(r.body, {"data", "lab", "2"}), "<none>") << rest;
    EXPECT_EQ(at(r.body, {"data", "mode"}), R"("lab")") << rest;
    EXPECT_EQ(at(r.body, {"data", "model", "id"}), std::to_string(mine)) << rest;
    EXPECT_EQ(setup_of("L"), lab_before) << rest;
  }

  // Second step with the confirmed links: the drawing and the connections take the lab's
  // ids; the lab keeps its own devices.
  auto linked = activate_setup(jo_cookie, body(jo, mine, "lab", R"(,"device_links":)" + proposal));
  // The message names L although the body carries jo's user id: in lab mode the target is the lab,
  // and the user id serves for access to the row.
  EXPECT_EQ(at(linked.body, {"message"}), R"("activated setup bench for user: L")") << linked.body;
  EXPECT_EQ(at(linked.body, {"data", "device_links"}), "null") << "posted links are not echoed";
  auto lab = setup_of("L");
  EXPECT_EQ(at(lab, {"data", "devices", "3"}), "<none>") << "the saved devices are not created: " << lab;
  EXPECT_NE(at(lab, {"data", "devices", "1"}), "<none>") << lab;
  EXPECT_NE(at(lab, {"data", "session", "sandbox_data", "devices", "1"}), "<none>") << lab;
  EXPECT_EQ(at(lab, {"data", "session", "sandbox_data", "devices", "3"}), "<none>") << lab;
  // The link from 3 to 1 is applied to the end of the connection too, so the saved pk 3 now reads
  // 1 and fits a device the lab really has.
  EXPECT_NE(at(lab, {"data", "connections"}).find(R"("p0":{"pt":0,"pk":1)"), std::string::npos) << lab;

  // An empty list is a mapping with no entry: no drawn device stays, the connections
  // keep their saved ids.
  auto empty = activate_setup(jo_cookie, body(jo, mine, "lab", R"(,"device_links":[])"));
  EXPECT_EQ(at(empty.body, {"message"}), R"("activated setup bench for user: L")") << empty.body;
  lab = setup_of("L");
  EXPECT_EQ(at(lab, {"data", "session", "sandbox_data", "devices"}), "{}") << lab;
  // The end is 3 again and not the 1 from the activation before, since each activation starts from
  // the saved row and not from what the lab holds.
  EXPECT_NE(at(lab, {"data", "connections"}).find(R"("p0":{"pt":0,"pk":3)"), std::string::npos) << lab;
  EXPECT_EQ(setup_of(std::to_string(jo)).find(R"("pk":)"), std::string::npos) << "jo's sandbox is untouched";

  // While the lab's recipe runs, a forced post without links still only proposes.
  (void)run_recipe(UserId::lab());
  // The lab is read again after the recipe was started, so the later comparison shows the effect
  // of the forced post alone.
  lab = setup_of("L");
  auto forced = activate_setup(jo_cookie, body(jo, mine, "lab", R"(,"force":true)"));
  // This message belongs to the proposal step and is the same whether or not a recipe runs; the
  // recipe member of the reply tells the actual state.
  EXPECT_EQ(at(forced.body, {"message"}), R"("no recipe is active for L...")") << forced.body;
  EXPECT_EQ(at(forced.body, {"data", "device_links"}), proposal);
  EXPECT_EQ(at(forced.body, {"data", "recipe"}), R"({"status":"running","active":true})");
  EXPECT_EQ(setup_of("L"), lab);
}

TEST_F(ActivationApi, AnActiveRecipeRefusesUnlessForced) {
  ASSERT_NE(port, 0);
  const auto user = UserId::user(static_cast<std::uint32_t>(jo));
  const std::string me = std::to_string(jo);
  const std::string refused_error = R"({"code":12,"message":"recipe is active"})";
  struct Case {
    std::string what;
    // The forms shown are true and 1 for yes, false and 0 for no. Null, a text and the number 2
    // are no error but count as not forced, so a doubtful value never overrides a running recipe.
    std::string force;  // the "force" member, or empty for none
    bool activates;
  } cases[] = {
      {"no force", "", false},         {"force false", R"(,"force":false)", false},
      {"force 0", R"(,"force":0)", false}, {"force null", R"(,"force":null)", false},
      {"force \"yes\" reads as absent", R"(,"force":"yes")", false},
      {"force 2 reads as absent", R"(,"force":2)", false},
  };
  // This one process runs through all the refusals and the forced setup, and ends only with the
  // forced recipe, so the order of the steps matters.
  const pid_t first = run_recipe(user);
  for (const auto& c : cases) {
    for (bool recipe : {false, true}) {
      auto r = recipe ? activate_recipe(jo_cookie, body(jo, brew, "sim", c.force))
                      : activate_setup(jo_cookie, body(jo, mine, "sim", c.force));
      // The refusal comes with HTTP status 200, error code 12 in the body and still the row that
      // was asked for.
      EXPECT_EQ(r.status, 200u) << c.what;
      EXPECT_EQ(at(r.body, {"message"}), "\"a recipe is active for user: " + me + "\"") << c.what << ": " << r.body;
      EXPECT_EQ(at(r.body, {"error"}), refused_error) << c.what;
      EXPECT_EQ(at(r.body, {"status"}), R"("error")") << c.what;
      EXPECT_EQ(at(r.body, {"data", "recipe"}), R"({"status":"running","active":true})") << c.what;
      EXPECT_NE(at(r.body, {"data", "model", "id"}), "null") << c.what;
    }
  }
  // After twelve refused posts, six forms on two routes, the sandbox still has no devices.
  EXPECT_EQ(at(setup_of(me), {"data", "devices"}), "{}") << "nothing was activated";

  // Forcing a setup keeps the recipe running.
  auto setup = activate_setup(jo_cookie, body(jo, mine, "sim", R"(,"force":1)"));
  EXPECT_EQ(at(setup.body, {"message"}), "\"activated setup bench for user: " + me + "\"") << setup.body;
  EXPECT_EQ(at(setup.body, {"data", "recipe"}), R"({"status":"running","active":true})");
  EXPECT_EQ(state->setup(user).recipe().get_status(), kt_types::recipe::RecipeStatus::Running);
  // A result of 0 means that the child exists and has not ended; an ended child would give its
  // pid.
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the recipe process still runs";

  // Forcing a recipe kills the running one; the reply shows the status from before.
  auto recipe = activate_recipe(jo_cookie, body(jo, brew, "sim", R"(,"force":true)"));
  EXPECT_EQ(at(recipe.body, {"message"}), "\"activated recipe brew for user: " + me + "\"") << recipe.body;
  EXPECT_EQ(at(recipe.body, {"data", "recipe"}), R"({"status":"running","active":true})");
  EXPECT_EQ(state->setup(user).recipe().get_status(), kt_types::recipe::RecipeStatus::Killed);
  // The status is already Killed when the reply arrives, but the process may take a moment to end,
  // so its end is waited for separately.
  EXPECT_TRUE(killed(first)) << "the recipe process was killed";

  // The lab's recipe decides for lab mode, whoever asks.
  (void)run_recipe(UserId::lab());
  // The empty list of links carries the request past the proposal to the activation itself, where
  // the running recipe can refuse it. Without links the reply would be a proposal, as in the test
  // before.
  auto lab = activate_setup(kim_cookie, body(kim, theirs_public, "lab", R"(,"device_links":[])"));
  EXPECT_EQ(at(lab.body, {"message"}), R"("a recipe is active for user: L")") << lab.body;
  // No lab device was added in this test, so the lab's device list is empty here.
  EXPECT_EQ(at(lab.body, {"data", "lab"}), "{}") << lab.body;
  EXPECT_EQ(at(lab.body, {"data", "device_links"}), "null") << "posted links: no proposal";
}

}  // namespace
}  // namespace app::test
