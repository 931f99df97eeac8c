/*
 * Runs the list queries for saved models, users and log events against a real database and checks
 * their order, page limits, totals and JSON. Query text goes through read_query and a parser for
 * the table into db::Params, which the list functions take with the connection. The rows and total
 * they return are checked directly, or passed with db::block to the JSON output. Saved setups,
 * layouts and recipes are filled with the same data, so one set of checks serves all six lists.
 * The fixture's clock stamps those rows, so the expected newest-first order follows from the order
 * of insertion.
 */
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "db_fixture.hpp"
#include "kit/serde.hpp"
#include "kt_app_lib/db/models.hpp"
#include "kt_app_lib/db/system.hpp"
#include "kt_app_lib/db/user.hpp"
#include "kt_app_lib/web/users.hpp"

namespace kt_app_lib::testing {
namespace {

using web::pagination::read_query;

class Lists : public DbTest {
 protected:
  // Dereferences the result unchecked, so the text must be one that read_query accepts. An empty
  // text is accepted and gives a query that is present but empty, unlike std::nullopt.
  db::Query q(const char* text) { return *read_query(text); }
  // 45 rows per saved-model table for user 5, every 3rd public; names z00..z44 reversed
  // against creation time; plus 2 public rows of user 6.
  void fill_models() {
    exec("INSERT INTO user (id, username, role, password_hash) VALUES (5, 'mia', 1, 'h'), (6, 'bob', 2, 'h')");
    exec("BEGIN");  // one sync for the whole fill
    for (int i = 0; i < 45; ++i) {
      web::models::SaveUsersModelRequestPayload r;
      r.user_id = 5;
      // The padding makes text order match number order: 5 becomes "n05" and sorts before "n10",
      // while "n5" would sort after "n44". The first row is "n44" and the last "n00".
      r.name = (44 - i < 10 ? "n0" : "n") + std::to_string(44 - i);
      // True for i = 0, 3, ... 42, which is 15 rows; with the two of user 6 the public lists hold
      // 17.
      r.public_ = i % 3 == 0;
      r.code = "print()";
      ASSERT_TRUE(db::setup::create_setup(conn, r));
      ASSERT_TRUE(db::layout::create_layout(conn, r));
      ASSERT_TRUE(db::recipe::create_recipe(conn, r));
      // One second per row keeps the timestamps distinct. The last row, "n00", is stamped
      // 09:30:44, and the rows of user 6 follow at 09:30:45.
      clock.advance(1000);
    }
    // Both rows share a name and a timestamp, so whichever comes first, the newest public row is
    // "other".
    for (int i = 0; i < 2; ++i) {
      web::models::SaveUsersModelRequestPayload r;
      r.user_id = 6;
      r.name = "other";
      r.public_ = true;
      ASSERT_TRUE(db::setup::create_setup(conn, r));
      ASSERT_TRUE(db::layout::create_layout(conn, r));
      ASSERT_TRUE(db::recipe::create_recipe(conn, r));
    }
    exec("COMMIT");
  }
};

TEST_F(Lists, SavedModelListsSortClampAndCount) {
  fill_models();
  using Summary = std::vector<std::pair<std::optional<std::string>, bool>>;
  // Brings the different row types down to name and public flag so that the lists can share one
  // loop. A failed query gives nullopt, and a missing flag counts as not public.
  auto names = [](const auto& page) -> std::optional<Summary> {
    if (!page) return std::nullopt;
    Summary out;
    for (const auto& r : page->rows) out.emplace_back(r.name, std::optional<bool>(r.public_).value_or(false));
    return out;
  };
  using Run = std::function<std::optional<Summary>(const db::Params&)>;
  // Each entry holds a label, the query, the parser for its table, the expected total and whether
  // private rows must be absent.
  const std::vector<std::tuple<const char*, Run, db::Params (*)(const db::Query&), std::int32_t, bool>> lists = {
      {"user setups", [&](const db::Params& p) { return names(db::setup::get_user_setups(conn, 5, p)); },
       db::setup::parse_setup_query_params, 45, false},
      {"public setups", [&](const db::Params& p) { return names(db::setup::get_public_setups_from_db(conn, p)); },
       db::setup::parse_setup_query_params, 17, true},
      {"user layouts", [&](const db::Params& p) { return names(db::layout::get_user_layouts(conn, 5, p)); },
       db::layout::parse_layout_query_params, 45, false},
      {"public layouts", [&](const db::Params& p) { return names(db::layout::get_public_layouts_from_db(conn, p)); },
       db::layout::parse_layout_query_params, 17, true},
      {"user recipes", [&](const db::Params& p) { return names(db::recipe::get_user_recipes(conn, 5, p)); },
       db::recipe::parse_recipe_query_params, 45, false},
      {"public recipes", [&](const db::Params& p) { return names(db::recipe::get_public_recipes_from_db(conn, p)); },
       db::recipe::parse_recipe_query_params, 17, true},
  };
  for (const auto& [name, run, parse, total, only_public] : lists) {
    // Default: newest first, 20 per page.
    auto first = run(parse(std::nullopt));
    ASSERT_TRUE(first) << name;
    // The smaller of total and page size: 20 of 45 for a user's list, all 17 for a public one.
    EXPECT_EQ(first->size(), static_cast<std::size_t>(std::min(total, 20))) << name;
    EXPECT_EQ(first->front().first, only_public ? "other" : "n00") << name << ": newest first";
    for (const auto& [n, pub] : *first) EXPECT_TRUE(!only_public || pub) << name;
    // Page 3 of 20 holds the rest.
    auto p3 = parse(q("page=3&per_page=20"));
    auto third = run(p3);
    // 45 leaves 5 rows and 17 leaves none. The difference is tested for its sign before the cast,
    // as -23 would turn into a huge size.
    EXPECT_EQ(third->size(), static_cast<std::size_t>(total - 40 > 0 ? total - 40 : 0)) << name;
    // per_page 5 is 10; by name ascending.
    auto asc = run(parse(q("per_page=5&sort_key=name&sort_order=0")));
    EXPECT_EQ(asc->size(), 10u) << name;
    // The public list starts at "n02", made at i = 42, because "n00" and "n01" are private;
    // "other" sorts after every "n" name.
    EXPECT_EQ(asc->front().first, only_public ? "n02" : "n00") << name;
    // Past the last page: empty.
    EXPECT_TRUE(run(parse(q("page=99")))->empty()) << name;
  }
  // The total counts all matching rows, although this page holds just five of them.
  auto page = db::setup::get_user_setups(conn, 5, db::setup::parse_setup_query_params(q("page=3")));
  EXPECT_EQ(page->total, 45);
  auto b = db::block(db::setup::parse_setup_query_params(q("page=3")), q("page=3"), page->total);
  EXPECT_EQ(kit::to_json(b),
            R"({"next_url":null,"prev_url":null,"next_page":4,"prev_page":2,"page":3,"per_page":20,)"
            R"("sort_key":null,"sort_order":1,"total_records":45,"total_pages":45})");
  // The capital letter shows that the key comes back in the spelling of the query.
  auto bn = db::block(db::setup::parse_setup_query_params(q("sort_key=Name")), q("sort_key=Name"), 45);
  EXPECT_EQ(bn.sort_key, "Name") << "the query's key is echoed";
  EXPECT_EQ(db::recipe::get_public_recipes_from_db(conn, db::recipe::parse_recipe_query_params(std::nullopt))->total,
            17);
  // Recipe list rows carry no code or JSON columns.
  auto row = db::recipe::get_user_recipes(conn, 5, db::recipe::parse_recipe_query_params(std::nullopt))->rows.front();
  // The id is taken from the row itself, so the check does not depend on numbering. The row is the
  // one made at i = 44: 44 seconds after the start, and private because 44 % 3 is 2.
  EXPECT_EQ(kt_entity::setup::to_json(row),
            R"({"id":)" + std::to_string(row.id) +
                R"(,"name":"n00","description":null,"timestamp":"2024-03-01T09:30:44Z","public":false,"user_id":5})");
}

TEST_F(Lists, UsersAndLogEvents) {
  // The names are in a different order from the ids, so sorting by username cannot be confused
  // with insertion order.
  exec("INSERT INTO user (id, username, role, password_hash) VALUES (1, 'carl', 2, 'h'), (2, 'anna', 1, 'h'), "
       "(3, 'bert', 1, 'h')");
  auto users = db::user::get_users(conn, db::user::parse_user_query_params(std::nullopt));
  ASSERT_TRUE(users) << kit::debug(users.error());
  ASSERT_EQ(users->rows.size(), 3u);
  EXPECT_EQ(users->rows.front().username, "carl") << "by username, descending";
  EXPECT_EQ(users->total, 3);
  auto by_role = db::user::get_users(conn, db::user::parse_user_query_params(q("sort_key=role&sort_order=0")));
  // Looks at the last row because two users share role 1 and either may come first; the single
  // role 2 must end the ascending list.
  EXPECT_EQ(by_role->rows.back().role, 2);
  auto json = web::users::get_users_response(users->rows, db::block(db::user::parse_user_query_params(std::nullopt),
                                                                     std::nullopt, users->total))
                  .dump_ordered();
  // Searches the whole text, so the key may not appear for any of the three users, though each has
  // a hash stored.
  EXPECT_EQ(json.find("password_hash"), std::string::npos);
  EXPECT_TRUE(json.starts_with(R"({"users":[{"id":1,"created_at":null,)")) << json;

  for (const char* event : {"login", "logout", "changed password"}) {
    // The row count before each insert becomes the last digit of the seconds, giving 00, 01 and
    // 02. This works for up to ten rows.
    exec(std::string("INSERT INTO log_event (kind, event, timestamp, user_id) VALUES (0, '") + event +
         "', '2024-03-01T09:30:0" + std::to_string(scalar("SELECT count(*) FROM log_event")) + "+00:00', 2)");
  }
  // An event of another user, later than the rest. If the filter by user failed, the total would
  // be 4 and this row would lead the newest-first list.
  exec("INSERT INTO log_event (kind, event, timestamp, user_id) VALUES (0, 'login', '2024-03-01T09:31:00+00:00', 3)");
  auto events = db::user::get_user_log_events_from_db(conn, 2, db::user::parse_log_event_query_params(std::nullopt));
  ASSERT_TRUE(events);
  ASSERT_EQ(events->rows.size(), 3u);
  EXPECT_EQ(events->rows.front().event, "login") << "oldest first without a query";
  EXPECT_EQ(events->total, 3);
  // No query and an empty query are different inputs to the parser, and they give opposite default
  // orders.
  auto newest = db::user::get_user_log_events_from_db(conn, 2, db::user::parse_log_event_query_params(q("")));
  EXPECT_EQ(newest->rows.front().event, "changed password") << "newest first with an empty query";
  auto by_event = db::user::get_user_log_events_from_db(
      conn, 2, db::user::parse_log_event_query_params(q("sort_key=event&sort_order=0")));
  // Ascending text order is "changed password", "login", "logout".
  EXPECT_EQ(by_event->rows.front().event, "changed password");
  // The stored "+00:00" offset comes out as "Z" in the JSON.
  EXPECT_EQ(kt_entity::log_event::to_json(events->rows.front()),
            R"({"id":1,"kind":0,"event":"login","detail":null,"timestamp":"2024-03-01T09:30:00Z","user_id":2})");
}

}  // namespace
}  // namespace kt_app_lib::testing
