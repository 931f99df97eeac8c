/*
 * Checks how list requests become paging parameters and how the reply describes the page. A query
 * string is decoded by read_query, then a parser for the listed table turns the decoded query into
 * a page, a page size, a sort column and an order, and from_params builds the reply's paging block
 * from these. Decoding is strict about malformed numbers, while the parsers replace out-of-range
 * values and unknown columns with usable ones. The last test covers the readers that accept a JSON
 * bool or the integers 0 and 1.
 */
#include <gtest/gtest.h>

#include "kit/serde.hpp"
#include "kt_app_lib/db/models.hpp"
#include "kt_app_lib/db/system.hpp"
#include "kt_app_lib/db/user.hpp"
#include "kt_app_lib/web/pagination.hpp"

namespace kt_app_lib::web::pagination {
namespace {

// Unknown fields are ignored, but a repeated known one is refused. Numbers are digits only, so
// even "+1" fails. 4294967296 is one past u32 and is named in its error, while a number too large
// to be read at all gets a different message.
TEST(QueryDecoder, ReadsAndRefuses) {
  struct Case {
    const char* query;
    const char* error;  // nullptr: reads
  } cases[] = {
      {"", nullptr},
      {"page=2&per_page=30&sort_key=name&sort_order=0&aged=1", nullptr},
      {"foo=bar&page=3", nullptr},
      {"page=4294967295", nullptr},
      {"sort_key=", nullptr},
      {"page=", "Query deserialize error: cannot parse integer from empty string"},
      {"page=-1", "Query deserialize error: invalid digit found in string"},
      {"page=1.5", "Query deserialize error: invalid digit found in string"},
      {"page=abc", "Query deserialize error: invalid digit found in string"},
      {"page=+1", "Query deserialize error: invalid digit found in string"},
      {"page=4294967296", "Query deserialize error: invalid value: integer `4294967296`, expected u32"},
      {"page=99999999999999999999999", "Query deserialize error: number too large to fit in target type"},
      {"page=1&page=2", "Query deserialize error: duplicate field `page`"},
  };
  for (const auto& c : cases) {
    auto q = read_query(c.query);
    if (!c.error) {
      EXPECT_TRUE(q) << c.query << ": " << q.error().to_string();
    } else {
      ASSERT_FALSE(q) << c.query;
      EXPECT_EQ(q.error().to_string(), c.error) << c.query;
    }
  }
  auto full = read_query("page=2&per_page=30&sort_key=a%20b+c&sort_order=0&aged=1");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->page, 2u);
  // Both "%20" and "+" decode to a space.
  EXPECT_EQ(full->sort_key, "a b c");
  EXPECT_EQ(full->aged, 1u);
  // A key with nothing after "=" is present and empty, which is not the same as a missing key.
  EXPECT_EQ(read_query("sort_key=")->sort_key, "");
  EXPECT_EQ(*read_query(""), PaginationRequestQuery{});
}

// The page size defaults to 20 and is held within 10 to 100, so 5 becomes 10 and 500 becomes 100.
// Page 0 becomes 1. Only a sort_order of 0 gives ascending here; 7 is accepted and means
// descending.
TEST(PageRules, DefaultsAndClamps) {
  struct Case {
    const char* query;  // nullptr: no query at all
    std::uint32_t page, per_page;
    Order order;
  } cases[] = {
      {nullptr, 1, 20, Order::Desc},       {"", 1, 20, Order::Desc},
      {"per_page=5", 1, 10, Order::Desc},  {"per_page=500", 1, 100, Order::Desc},
      {"page=0", 1, 20, Order::Desc},      {"sort_order=0", 1, 20, Order::Asc},
      {"sort_order=1", 1, 20, Order::Desc}, {"sort_order=7&page=3", 3, 20, Order::Desc},
  };
  for (const auto& c : cases) {
    // Left empty, this stands for a request with no query at all, which a parser can tell from an
    // empty query string.
    db::Query q;
    if (c.query) q = *read_query(c.query);
    auto p = db::setup::parse_setup_query_params(q);
    EXPECT_EQ(p.page, c.page) << (c.query ? c.query : "none");
    EXPECT_EQ(p.per_page, c.per_page) << (c.query ? c.query : "none");
    EXPECT_EQ(p.order, c.order) << (c.query ? c.query : "none");
  }
  struct Column {
    const char* query;
    // A pointer to the parser lets one loop run the rules of each table.
    db::Params (*parse)(const db::Query&);
    const char* column;
    Order order;
  } columns[] = {
      {nullptr, db::setup::parse_setup_query_params, "timestamp", Order::Desc},
      {"sort_key=name", db::layout::parse_layout_query_params, "name", Order::Desc},
      {"sort_key=Name", db::recipe::parse_recipe_query_params, "timestamp", Order::Desc},
      {nullptr, db::user::parse_user_query_params, "username", Order::Desc},
      {"sort_key=role", db::user::parse_user_query_params, "role", Order::Desc},
      {nullptr, db::user::parse_log_event_query_params, "timestamp", Order::Asc},
      {"", db::user::parse_log_event_query_params, "timestamp", Order::Desc},
      {"sort_key=detail", db::user::parse_log_event_query_params, "detail", Order::Desc},
      {"sort_key=event&sort_order=0", db::system::parse_system_log_event_query_params, "event", Order::Asc},
      {"sort_key=detail", db::system::parse_system_log_event_query_params, "timestamp", Order::Desc},
  };
  // A column name must match exactly and belong to the table: "Name" falls back to timestamp, and
  // "detail" sorts log events but not system log events. Log events are ascending without a query
  // and descending with an empty one.
  for (const auto& c : columns) {
    db::Query q;
    if (c.query) q = *read_query(c.query);
    auto p = c.parse(q);
    EXPECT_EQ(p.column.name, c.column) << (c.query ? c.query : "none");
    EXPECT_EQ(p.order, c.order) << (c.query ? c.query : "none");
  }
  PaginationParams<int> huge{Order::Asc, 4294967295u, 100, 0};
  // (4294967295 - 1) * 100 = 429496729400, far beyond 32 bits.
  EXPECT_EQ(huge.offset(), 429496729400) << "64-bit offset";
}

TEST(PaginationBlock, FromParams) {
  PaginationParams<int> p{Order::Desc, 1, 20, 0};
  // The last two arguments are the record and page totals and are passed on as given: total_pages
  // is 45 here, not worked out from 45 records at 20 a page. On page 1, prev_page is 0.
  auto b = PaginationResponsePayload::from_params(p, std::nullopt, 45, 45);
  EXPECT_EQ(kit::to_json(b),
            R"({"next_url":null,"prev_url":null,"next_page":2,"prev_page":0,"page":1,"per_page":20,)"
            R"("sort_key":null,"sort_order":1,"total_records":45,"total_pages":45})");
  PaginationParams<int> last{Order::Asc, 4294967295u, 10, 0};
  auto l = PaginationResponsePayload::from_params(last, std::string(""), 45, 2);
  // The next page is page + 1 in a wider type, and it is not held to the total of 2 pages.
  EXPECT_EQ(l.next_page, 4294967296u) << "no wrap past the largest page";
  EXPECT_EQ(l.sort_order, 0u);
  EXPECT_EQ(l.sort_key, "");
  auto v = paged("users", kit::Value(kit::Array{}), b);
  EXPECT_EQ(v.as_object().front().first, "users");
  // The block's ten fields and the "users" list, which comes first.
  EXPECT_EQ(v.as_object().size(), 11u);
}

// The strict reader explains a refusal, the lenient one just gives none. 2 is read as an integer
// and refused for its value, while 256 and -1 do not count as a matching integer at all and get
// the same error as a string or null.
TEST(BoolReaders, FromIntOrBool) {
  struct Case {
    const char* json;
    std::optional<bool> strict;
    const char* error;
    std::optional<bool> lenient;
  } cases[] = {
      {"true", true, nullptr, true},
      {"false", false, nullptr, false},
      {"1", true, nullptr, true},
      {"0", false, nullptr, false},
      {"2", std::nullopt, "invalid value: integer `2`, expected zero or one", std::nullopt},
      {"256", std::nullopt, "data did not match any variant of untagged enum BoolOrInt", std::nullopt},
      {"-1", std::nullopt, "data did not match any variant of untagged enum BoolOrInt", std::nullopt},
      {"\"1\"", std::nullopt, "data did not match any variant of untagged enum BoolOrInt", std::nullopt},
      {"\"yes\"", std::nullopt, "data did not match any variant of untagged enum BoolOrInt", std::nullopt},
      {"null", std::nullopt, "data did not match any variant of untagged enum BoolOrInt", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = *kit::parse_json(c.json);
    auto strict = prelude::bool_from_int(v);
    // This asks whether a value is expected, not whether it is true; an expected false takes this
    // branch as well.
    if (c.strict) {
      EXPECT_EQ(strict, *c.strict) << c.json;
    } else {
      ASSERT_FALSE(strict) << c.json;
      EXPECT_EQ(strict.error().message, c.error) << c.json;
    }
    EXPECT_EQ(prelude::optional_bool_from_int(v), c.lenient) << c.json;
  }
}

}  // namespace
}  // namespace kt_app_lib::web::pagination
