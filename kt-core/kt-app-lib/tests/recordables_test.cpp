/*
 * Checks the in-memory store of recorded samples from the single row up to the query that reads
 * it. Samples go in as models, are held as small rows in one buffer for devices and one for user
 * values, and come back out through a read guard or as JSON. The helpers number the rows by time,
 * so a list of times shows which rows survived a trim or a deletion and in what order. The query
 * tests fill the buffers of one user in an application state and check which window of rows a
 * request selects.
 */
#include "kt_app_lib/state/recordables.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/serde.hpp"
#include "kt_app_lib/db/recordable.hpp"
#include "kt_app_lib/state.hpp"

namespace {

using kt_app_lib::state::recordables::ModelSmallNamed;
using kt_app_lib::state::recordables::RecordableRow;
using kt_app_lib::state::recordables::UserRecordableStateInner;

// A device sample: the name is derived from the id, so device 3 gives "p3".
ModelSmallNamed device_row(std::uint8_t dk, std::int64_t t, double v = 1.5) {
  // Built in place: GCC 12 takes a moved kit::Value temporary for uninitialised here.
  ModelSmallNamed row{dk, "p" + std::to_string(dk), t, std::nullopt};
  row.v.emplace(v);
  return row;
}
// A sample without a device id, with its time also used as its value.
ModelSmallNamed user_row(std::string name, std::int64_t t) { return ModelSmallNamed{std::nullopt, std::move(name), t, kit::Value(t)}; }

// Device ids run 0, 1, 2, 3 and start over, and times rise by one from first_t. rows(12) thus
// holds three rows for each of four devices, and with first_t at 0 the time of a row equals its
// index.
std::vector<ModelSmallNamed> rows(std::size_t n, std::int64_t first_t = 0) {
  std::vector<ModelSmallNamed> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(device_row(static_cast<std::uint8_t>(i % 4), first_t + std::int64_t(i)));
  return out;
}

// Reads the time of each row without a check, so it suits only buffers whose rows all have one.
std::vector<std::int64_t> times(const kt_app_lib::state::recordables::RecordableBuffer::ReadGuard& g) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < g.size(); ++i) out.push_back(*g.row(i).t);
  return out;
}

TEST(RecordableRow, KeepsEveryKindOfSampleAndWritesItsJson) {
  // One table serves all the rows. A row is built with it and needs it again to be turned back
  // into a model or JSON.
  kt_app_lib::state::recordables::NameTable names;
  // Covers the ends of what a sample may be: all optional fields absent, a null value as opposed
  // to no value, negative numbers, an f32, objects and text, and 18,000,000,000,000,000,000, which
  // fits an unsigned 64-bit integer but not a signed one.
  const std::vector<ModelSmallNamed> cases = {
      {3, "flow", 1'700'000'000'123, kit::Value(2.25)},
      {std::nullopt, "user", -5, kit::Value(std::int64_t{-7})},
      {0, std::nullopt, std::nullopt, std::nullopt},
      {9, "f32", 1, kit::Value::f32(0.1f)},
      {1, "big", 2, kit::Value(std::uint64_t{18'000'000'000'000'000'000u})},
      {2, "flag", 3, kit::Value(true)},
      {2, "null", 3, kit::Value()},
      {4, "obj", 4, kit::Value(kit::Object{{"a", kit::Value(1)}, {"b", kit::Value("x")}})},
      {5, "text", 5, kit::Value("value")},
  };
  for (const auto& c : cases) {
    const std::string expected = kt_entity::recordable::to_json(c);
    RecordableRow row(c, names);
    // Two ways out of the row are compared, since a value could survive as a model and still be
    // written differently, for instance with its keys in another order.
    EXPECT_EQ(row.to_model(names), c) << expected;
    EXPECT_EQ(row.to_value(names).dump_ordered(), expected);
    // A row has to keep its content when it is moved; the source is not looked at again.
    RecordableRow moved(std::move(row));
    EXPECT_EQ(moved.to_model(names), c) << "moved " << expected;
  }
}

TEST(RecordableRow, IsCompact) {
  // Guards the memory use: at 20 bytes, the 10,000 rows a new buffer has room for take 200,000
  // bytes. A new field or other padding would show here.
  EXPECT_EQ(sizeof(RecordableRow), 20u);
}

TEST(RecordableBuffers, StartEmptyAndGrowByTheRule) {
  struct Case {
    std::size_t inserted;
    bool grows;
  };
  // Growth depends on the room left after an insert. 9,500 rows leave 500 free and the capacity
  // rises to at least 19,500, while 9,000 rows leave 1,000 free and it stays at 10,000.
  for (const Case c : {Case{9'500, true}, Case{9'000, false}, Case{0, false}}) {
    UserRecordableStateInner b;
    EXPECT_EQ(b.device_capacity(), 10'000u);
    b.insert(rows(c.inserted), {});
    EXPECT_EQ(b.device_len(), c.inserted);
    if (c.grows) {
      EXPECT_GE(b.device_capacity(), c.inserted + 10'000) << c.inserted;
    } else {
      EXPECT_EQ(b.device_capacity(), 10'000u) << c.inserted;
    }
    EXPECT_EQ(b.user_capacity(), 10'000u) << "the user buffer is not touched, " << c.inserted;
  }
}

TEST(RecordableBuffers, LimitRemovesTheOldestAndKeepsOrder) {
  UserRecordableStateInner b;
  b.insert(rows(8), {user_row("a", 1)});
  // Returns the number of rows removed: 8 rows cut to 5 lose 3, those with times 0, 1 and 2.
  EXPECT_EQ(b.limit_device(5), 3u);
  EXPECT_EQ(times(b.device()), (std::vector<std::int64_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(b.limit_device(5), 0u) << "at the limit";
  EXPECT_EQ(b.user_len(), 1u) << "the other buffer stays";

  // Across chunks: 25,000 rows trimmed to 3 keep the newest three, and appending goes on.
  UserRecordableStateInner big;
  // More than the first capacity of 10,000, so the trim has to remove 24,997 rows that lie in more
  // than one piece of storage.
  big.insert(rows(25'000), {});
  EXPECT_EQ(big.limit_device(3), 24'997u);
  EXPECT_EQ(times(big.device()), (std::vector<std::int64_t>{24'997, 24'998, 24'999}));
  big.insert(rows(2, 100'000), {});
  EXPECT_EQ(times(big.device()), (std::vector<std::int64_t>{24'997, 24'998, 24'999, 100'000, 100'001}));
}

TEST(RecordableBuffers, DeleteByDeviceIds) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> ids;
    std::uint32_t removed;
  };
  // An absent list and an empty one are opposites: the first removes all 13 rows, the second none.
  // A row without an id counts as device 0, so that case removes three rows and the extra one, 4
  // in all.
  const Case cases[] = {{"device 3 only", std::vector<std::uint8_t>{3}, 3},
                        {"no list", std::nullopt, 13},
                        {"empty list", std::vector<std::uint8_t>{}, 0},
                        {"device 0 takes rows without id", std::vector<std::uint8_t>{0}, 4}};
  for (const auto& c : cases) {
    UserRecordableStateInner b;
    auto r = rows(12);  // devices 0,1,2,3 three times each
    r.push_back(ModelSmallNamed{std::nullopt, "x", 99, kit::Value(1)});
    b.insert(std::move(r), {user_row("u", 1)});
    EXPECT_EQ(b.delete_by_device_ids(c.ids), c.removed) << c.name;
    EXPECT_EQ(b.device_len(), 13 - c.removed) << c.name;
    auto g = b.device();
    // Written as i + 1 < size because the absent list leaves the buffer empty, and size - 1 would
    // wrap around to a huge number.
    for (std::size_t i = 0; i + 1 < g.size(); ++i) EXPECT_LT(*g.row(i).t, *g.row(i + 1).t) << c.name << ": order kept";
    if (c.ids && c.ids->size() == 1) {
      // Uses the same rule as the deletion, a missing id read as 0, so the row without an id must
      // be gone in the device 0 case too.
      for (std::size_t i = 0; i < g.size(); ++i) EXPECT_NE(g.row(i).dk.value_or(0), (*c.ids)[0]) << c.name;
    }
    EXPECT_EQ(b.user_len(), 1u) << c.name;
  }
}

TEST(RecordableBuffers, UserRowsByNameAndClear) {
  UserRecordableStateInner b;
  // Three rows are named "a"; "A" and the row without a name stand next to them to show that
  // neither is taken for a match.
  b.insert({}, {user_row("a", 1), user_row("b", 2), user_row("a", 3), ModelSmallNamed{std::nullopt, std::nullopt, 4, {}},
                user_row("A", 5), user_row("c", 6), user_row("a", 7)});
  EXPECT_EQ(b.delete_by_user_params({"a"}), 3u);
  EXPECT_EQ(times(b.user()), (std::vector<std::int64_t>{2, 4, 5, 6})) << "exact, case-sensitive; unnamed rows stay";
  EXPECT_EQ(b.delete_by_user_params({}), 0u);

  UserRecordableStateInner seven;
  std::vector<ModelSmallNamed> r;
  for (int i = 0; i < 7; ++i) r.push_back(user_row("n", i));
  seven.insert({}, std::move(r));
  // Read before the clear, which has to empty the buffer without giving its storage back.
  const auto cap = seven.user_capacity();
  EXPECT_EQ(seven.clear_user(), 7u);
  EXPECT_EQ(seven.user_len(), 0u);
  EXPECT_EQ(seven.user_capacity(), cap) << "capacity kept";
  seven.insert({}, {user_row("again", 1)});
  EXPECT_EQ(times(seven.user()), (std::vector<std::int64_t>{1}));
}

// ---- the query ------------------------------------------------------------------------

kt_app_lib::AppState make_recordables_state() { return kt_app_lib::new_app_state(common::system::SystemSettings::defaults(), 16); }

// Parses a request that is expected to be valid. If it is not, the failure is reported and a
// default request is returned, so the caller goes on without reading an empty result.
kt_app_lib::web::params::GetUserParamsFromDbRequestPayload read_request(const char* json) {
  auto r = kit::from_json<kt_app_lib::web::params::GetUserParamsFromDbRequestPayload>(json);
  EXPECT_TRUE(r.has_value()) << json;
  return r.value_or(kt_app_lib::web::params::GetUserParamsFromDbRequestPayload{});
}

TEST(RecordablesQuery, DefaultWindowsOf70000And10Rows) {
  auto state = make_recordables_state();
  const auto user = common::user::UserId::user(4);
  std::vector<ModelSmallNamed> u;
  for (int i = 0; i < 10; ++i) u.push_back(user_row("u", i));
  // Without a window in the request, the newest 50,000 device rows are selected: 70,000 - 50,000
  // gives start 20,000. The 10 user rows are fewer than that and come back whole.
  state->user_recordables(user).recordables().insert(rows(70'000), std::move(u));

  auto reply = kt_app_lib::db::recordable::get_in_memory_recordables_from_request(
      state, user, read_request(R"({"params":{},"request_id":"r-1"})"));
  ASSERT_TRUE(reply.has_value());
  const auto& v = *reply;
  EXPECT_EQ(v.find("device")->find("start")->as_uint(), 20'000u);
  EXPECT_EQ(v.find("device")->find("end")->as_uint(), 70'000u);
  EXPECT_EQ(v.find("device")->find("data")->as_array().size(), 50'000u);
  // Times equal indexes here, so the first row proves that the data begins where start says.
  EXPECT_EQ(v.find("device")->find("data")->as_array().front().find("t")->as_uint(), 20'000u);
  EXPECT_EQ(v.find("user")->find("start")->as_uint(), 0u);
  EXPECT_EQ(v.find("user")->find("end")->as_uint(), 10u);
  EXPECT_EQ(v.find("user")->find("data")->as_array().size(), 10u);
  EXPECT_EQ(v.find("request_id")->as_string(), "r-1");
  EXPECT_EQ(v.find("user_id")->as_string(), "4");
}

TEST(RecordablesQuery, Windows) {
  struct Case {
    const char* side;
    std::size_t len;
    std::size_t start, end;
  };
  // The end is cut to the number of rows, and the start lies limit rows before it but not below 0.
  // So end 100 with limit 30 gives 70 to 100, end 20 with limit 30 gives 0 to 20, and end 500 on
  // 120 rows gives 0 to 120. Limit 0 selects nothing and leaves start equal to end.
  const Case cases[] = {{R"({"end":100,"limit":30})", 200, 70, 100},
                        {R"({"end":20,"limit":30})", 200, 0, 20},
                        {R"({"end":500})", 120, 0, 120},
                        {R"({"limit":0})", 120, 120, 120},
                        {R"({"end":null,"older_than":-3})", 7, 0, 7},
                        {R"(null)", 0, 0, 0}};
  for (const auto& c : cases) {
    auto state = make_recordables_state();
    state->user_recordables(common::user::UserId::lab()).recordables().insert(rows(c.len), {});
    const std::string req = std::string(R"({"params":{"device":)") + c.side + R"(},"request_id":"x"})";
    auto reply = kt_app_lib::db::recordable::get_in_memory_recordables_from_request(state, common::user::UserId::lab(),
                                                                                    read_request(req.c_str()));
    ASSERT_TRUE(reply.has_value()) << c.side;
    const auto* d = reply->find("device");
    EXPECT_EQ(d->find("start")->as_uint(), c.start) << c.side;
    EXPECT_EQ(d->find("end")->as_uint(), c.end) << c.side;
    EXPECT_EQ(d->find("data")->as_array().size(), c.end - c.start) << c.side;
    // The lab is written as "L" where a numbered user is written as its number in text.
    EXPECT_EQ(reply->find("user_id")->as_string(), "L");
  }
}

TEST(RecordablesQuery, NewUserGetsEmptySelectionsAndKeysInOrder) {
  auto state = make_recordables_state();
  const auto user = common::user::UserId::user(77);
  auto reply = kt_app_lib::db::recordable::get_in_memory_recordables_from_request(
      state, user, read_request(R"({"params":{},"request_id":"q"})"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->dump(), reply->dump_ordered()) << "keys in alphabetical order";
  EXPECT_EQ(reply->dump(),
            R"({"device":{"data":[],"end":0,"start":0},"request_id":"q","user":{"data":[],"end":0,"start":0},"user_id":"77"})");
  // Asking is enough to create the entry, so a query for an unknown user changes the state instead
  // of failing.
  EXPECT_EQ(state->recordables().size(), 1u) << "the user now has an empty recordable state";
}

TEST(RecordablesQuery, RequestPayloadRules) {
  EXPECT_FALSE(kit::from_json<kt_app_lib::web::params::GetUserParamsFromDbRequestPayload>(R"({"params":{}})"))
      << "request_id is required";
  EXPECT_FALSE(kit::from_json<kt_app_lib::web::params::UserParamRequest>(R"({"end":-1})")) << "negative end";
  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit integer can hold.
  EXPECT_FALSE(kit::from_json<kt_app_lib::web::params::UserParamRequest>(R"({"end":4294967296})")) << "end too big";
  EXPECT_FALSE(kit::from_json<kt_app_lib::web::params::UserParamRequest>(R"({"older_than":1.5})")) << "fraction";
  const auto both_absent = read_request(R"({"params":{},"request_id":"z"})");
  // A side that is not given stays absent in the parsed request; it is the query that falls back
  // to the default window.
  EXPECT_FALSE(both_absent.params.device.has_value());
  EXPECT_FALSE(both_absent.params.user.has_value());
}

}  // namespace
