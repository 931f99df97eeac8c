/*
 * Tests the PID controller's data: its full and compact JSON forms, the ranges that make a
 * schedule entry apply, and the partial updates that change its settings. Update tests follow one
 * path, from JSON text through CreatePidData into update_from_create_data, and then look at the
 * fields of Pid. The JSON tests pin the wall clock, but the steady clock keeps running, so written
 * instants are compared within a margin and then zeroed before the exact text comparison.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "kit/serde.hpp"
#include "kit/time.hpp"
#include "kt_types/pid/controller.hpp"

namespace {

using namespace kt_types::pid;
using namespace kt_types::pid::controller;
using messages::CreateControllerData;
using messages::CreatePidData;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A text that fails to parse marks the test as failed and gives empty data, so the caller goes on
// without reading an empty result. EXPECT is used because ASSERT works only in functions that
// return void.
CreatePidData data(std::string_view text) {
  auto d = kit::from_json<CreatePidData>(text);
  EXPECT_TRUE(d.has_value()) << text << ": " << (d ? "" : d.error().message);
  return d ? *d : CreatePidData{};
}

// The dump keeps member order, so comparing its text checks the order of the fields as well as
// their values.
std::string full(const Pid& pid) {
  auto v = pid.to_value();
  EXPECT_TRUE(v.has_value());
  return v ? v->dump_ordered() : "";
}

// The wall clock is pinned so that instants have exact wall forms.
class PidJson : public ::testing::Test {
 protected:
  void SetUp() override { kit::time::set_clock(&clock_); }
  // The hook holds a pointer to a member of the fixture, so it must be cleared before the fixture
  // is destroyed.
  void TearDown() override { kit::time::set_clock(nullptr); }
  kit::time::ManualClock clock_{1'700'000'000'000};
};

TEST_F(PidJson, NewControllerFullAndLiveForms) {
  const Pid pid;
  EXPECT_EQ(full(pid),
            R"({"enabled":false,"update_interval":{"secs":1,"nanos":0},"last_tick":null,"setpoint":0.0,)"
            R"("last_input":null,"last_output":null,"schedule":[],"active_schedule":null,"integral_term":0.0,)"
            R"("output_limits":[null,null]})");
  EXPECT_EQ(CompactPid::from(pid).to_value()->dump_ordered(),
            R"({"e":false,"lt":null,"sp":0.0,"i":null,"lo":null,"lp":null,"li":null,"ld":null,"a":null,"it":0.0})");
}

// Both clocks are passed in as arguments, so no pinned clock is needed. The result is wall time
// minus age in whole milliseconds: 2,500,900 microseconds is 2500.9 ms and counts as 2500. An age
// of -40 at wall time 1000 gives 1040, and an age of 1000 gives exactly 0, which is still valid.
TEST(PidInstant, AgeIsTakenFromTheWallClock) {
  const auto now = std::chrono::steady_clock::now();
  const struct {
    std::chrono::nanoseconds age;
    std::int64_t wall, want;
  } cases[] = {
      {std::chrono::milliseconds(2500), 1'700'000'000'000, 1'700'000'000'000 - 2500},
      {std::chrono::microseconds(2'500'900), 1'700'000'000'000, 1'700'000'000'000 - 2500},
      {std::chrono::milliseconds(-40), 1'000, 1'040},  // an instant ahead of now
      {std::chrono::milliseconds(1000), 1'000, 0},
  };
  for (const auto& c : cases) {
    auto ms = instant_to_millis(now - c.age, now, c.wall);
    ASSERT_TRUE(ms.has_value()) << c.age.count();
    EXPECT_EQ(*ms, c.want) << c.age.count();
  }
  // One millisecond past the last row of the table: 1000 - 1001 is -1, which is refused and not
  // written as a negative number.
  auto before = instant_to_millis(now - std::chrono::milliseconds(1001), now, 1'000);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message, "invalid system time");
}

// Written instants are the wall time minus their age; the age grows while the test
// runs, so the written value may fall a little below the exact one.
void expect_near_before(const kit::Value* v, std::int64_t exact, const char* what) {
  // ASSERT leaves only this helper, which is enough to keep the next line from reading a null
  // pointer; the calling test goes on.
  ASSERT_NE(v, nullptr) << what;
  const auto got = static_cast<std::int64_t>(v->as_uint());
  EXPECT_LE(got, exact) << what;
  // Allows five seconds between taking the instant and writing it, so a slow machine does not fail
  // the test.
  EXPECT_GE(got, exact - 5000) << what;
}

// Sets an object member in place, keeping the member order.
void zero(kit::Value& object, std::string_view key) {
  // A missing key is not added, so the text comparison that follows would still show the
  // difference.
  for (auto& [k, v] : object.as_object())
    if (k == key) v = kit::Value(0);
}

TEST_F(PidJson, RunStateInstantsBecomeWallMillis) {
  const auto now = std::chrono::steady_clock::now();
  Pid pid;
  pid.enabled = true;
  pid.last_tick = now - std::chrono::milliseconds(100);
  pid.last_input = 4.5;
  // The values are p, i, d and output, then the instant. Each is different, so a mix-up of two
  // fields shows in the text.
  pid.last_output = PidOutput{1, 0.5, -0.25, 1.25, now - std::chrono::milliseconds(2500)};
  // Index 0 must be written as 0 and not as null, which stands for no active entry.
  pid.active_schedule = 0;
  pid.integral_term = 0.5;
  // Splits into 1 second and 500000000 nanoseconds in the written form.
  pid.update_interval = std::chrono::milliseconds(1500);
  pid.output_limits = {0.0, std::nullopt};
  // A default entry brings the nested defaults into the text, where linearity, beta and
  // setpoint_range are 1.0 and not zero.
  pid.schedule.push_back({});
  auto v = pid.to_value();
  ASSERT_TRUE(v.has_value());
  const std::int64_t wall = clock_.now_ms();
  expect_near_before(v->find("last_tick"), wall - 100, "last_tick");
  expect_near_before(v->find("last_output")->find("ticks"), wall - 2500, "ticks");
  zero(*v, "last_tick");
  // Member 5 is last_output, counting from enabled as 0. Its instant is nested, so it has to be
  // reached through the parent object.
  zero(v->as_object()[5].second, "ticks");
  EXPECT_EQ(v->dump_ordered(),
            R"({"enabled":true,"update_interval":{"secs":1,"nanos":500000000},"last_tick":0,"setpoint":0.0,)"
            R"("last_input":4.5,"last_output":{"p":1.0,"i":0.5,"d":-0.25,"output":1.25,"ticks":0},)"
            R"("schedule":[{"controller":{"bias":0.0,"kp":0.0,"ki":0.0,"kd":0.0,"linearity":1.0,"beta":1.0,"setpoint_range":1.0,)"
            R"("p_limit":null,"i_limit":null,"d_limit":null,"delta_limit":null,"integral_valid":null,"dead_zone":null},)"
            R"("schedule":{"process":null,"error":null,"control":null}}],"active_schedule":0,"integral_term":0.5,)"
            R"("output_limits":[0.0,null]})");
  // The compact form flattens the last output into lo, lp, li and ld and leaves out its instant,
  // so lt is the one value to zero here.
  auto live = CompactPid::from(pid).to_value();
  ASSERT_TRUE(live.has_value());
  expect_near_before(live->find("lt"), wall - 100, "lt");
  zero(*live, "lt");
  EXPECT_EQ(live->dump_ordered(),
            R"({"e":true,"lt":0,"sp":0.0,"i":4.5,"lo":1.25,"lp":1.0,"li":0.5,"ld":-0.25,"a":0,"it":0.5})");
}

TEST_F(PidJson, InstantBeforeTheEpochFails) {
  clock_.set(1000);  // a clock one second after the epoch
  Pid pid;
  // Five seconds of age against a wall time of 1000 ms gives about -4000, before the epoch. Both
  // forms must fail as a whole and not write a wrong instant.
  pid.last_tick = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  auto v = pid.to_value();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "invalid system time");
  auto live = CompactPid::from(pid).to_value();
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().message, "invalid system time");
}

// JSON has no NaN or infinity. Such numbers become null and the conversion still succeeds, unlike
// an instant before the epoch, which fails it.
TEST_F(PidJson, NonFiniteNumbersAreNull) {
  Pid pid;
  pid.setpoint = kNaN;
  pid.last_input = std::numeric_limits<double>::infinity();
  const auto v = pid.to_value();
  EXPECT_TRUE(v->find("setpoint")->is_null());
  EXPECT_TRUE(v->find("last_input")->is_null());
}

TEST(ControllerSchedule, IsApplicable) {
  const ControllerSchedule none{};
  // The ranges are given in the order process, error, control.
  const ControllerSchedule process{Bounds{0, 10}, std::nullopt, std::nullopt};
  const ControllerSchedule control{std::nullopt, std::nullopt, Bounds{0, 1}};
  const ControllerSchedule inverted{Bounds{5, 1}, std::nullopt, std::nullopt};
  const ControllerSchedule nan_bound{std::nullopt, Bounds{kNaN, 1}, std::nullopt};
  const struct {
    const char* name;
    // A reference to one of the schedules above, which therefore have to outlive the table.
    const ControllerSchedule& s;
    double pv, err;
    std::optional<double> cv;
    bool want;
  } cases[] = {
      {"no ranges, NaN everywhere", none, kNaN, kNaN, kNaN, true},
      {"lower end inclusive", process, 0, 0, std::nullopt, true},
      {"upper end inclusive", process, 10, 0, std::nullopt, true},
      {"just above", process, 10.000001, 0, std::nullopt, false},
      {"NaN process", process, kNaN, 0, std::nullopt, false},
      {"no control value", control, 0, 0, std::nullopt, true},
      {"control inside", control, 0, 0, 0.5, true},
      {"control outside", control, 0, 0, 1.5, false},
      {"NaN control", control, 0, 0, kNaN, false},
      {"inverted range never holds", inverted, 3, 0, std::nullopt, false},
      {"NaN bound fails", nan_bound, 0, 0.5, std::nullopt, false},
  };
  // A range that is absent is not tested, so NaN passes when there are no ranges. A range that is
  // present must hold its value, ends included, and NaN fails it because comparisons with NaN are
  // false. A missing control value skips the control range. The inverted range 5 to 1 rejects 3,
  // since no number is both at least 5 and at most 1.
  for (const auto& c : cases) EXPECT_EQ(c.s.is_applicable(c.pv, c.err, c.cv), c.want) << c.name;
}

TEST(PidUpdate, ScheduleCountIsFixedByTheFirstNonEmptySchedule) {
  Pid pid;
  // Three elements give two entries, so the third element lands at index 1.
  pid.update_from_create_data(data(R"({"schedule":[{"kp":1},null,{"kp":3,"process":[0,5]}]})"));
  ASSERT_EQ(pid.schedule.size(), 2u) << "a null element adds nothing";
  EXPECT_EQ(pid.schedule[1].controller.kp, 3);
  EXPECT_EQ(pid.schedule[1].schedule.process, (Bounds{0, 5}));

  // Elements are matched to the existing entries by position: the first changes entry 0, the
  // second entry 1, and the two with kp 9 have no entry to change.
  pid.update_from_create_data(data(R"({"schedule":[{"ki":2},{"error":[-1,1]},{"kp":9},{"kp":9}]})"));
  ASSERT_EQ(pid.schedule.size(), 2u) << "later elements past the end are ignored";
  EXPECT_EQ(pid.schedule[0].controller.kp, 1) << "kept";
  EXPECT_EQ(pid.schedule[0].controller.ki, 2) << "changed";
  EXPECT_EQ(pid.schedule[1].schedule.process, (Bounds{0, 5})) << "a range not given stays";
  EXPECT_EQ(pid.schedule[1].schedule.error, (Bounds{-1, 1}));

  // An empty list does not clear the schedule; the count of two must survive both of these
  // updates.
  pid.update_from_create_data(data(R"({"schedule":[]})"));
  pid.update_from_create_data(data(R"({"schedule":[null,null]})"));
  EXPECT_EQ(pid.schedule.size(), 2u);
  EXPECT_EQ(pid.schedule[0].controller.ki, 2) << "null elements change nothing";
}

TEST(PidUpdate, NewEntryDefaults) {
  Pid pid;
  pid.update_from_create_data(data(R"({"schedule":[{"kp":2}]})"));
  ASSERT_EQ(pid.schedule.size(), 1u);
  // Comparing the whole controller shows that no field but kp was touched. The defaults of 1 are
  // checked separately below, because a changed default would alter both sides of the comparison
  // alike.
  Controller want;
  want.kp = 2;
  EXPECT_EQ(pid.schedule[0].controller, want);
  EXPECT_EQ(want.linearity, 1);
  EXPECT_EQ(want.beta, 1);
  EXPECT_EQ(want.setpoint_range, 1);
  EXPECT_EQ(pid.schedule[0].schedule, ControllerSchedule{});
}

// A settable limit is a pair of a value and a clear flag. A true flag removes the limit even when
// a value is given, so [3,true] turns 1.0 into none. Otherwise a given value is set, and
// [null,false] or a plain null keeps 1.0.
TEST(PidUpdate, SettableLimits) {
  const struct {
    const char* option;
    std::optional<double> before, after;
  } cases[] = {
      {"[3,true]", 1.0, std::nullopt},  {"[3,false]", 1.0, 3.0},     {"[3,null]", std::nullopt, 3.0},
      {"[null,true]", 1.0, std::nullopt}, {"[null,false]", 1.0, 1.0}, {"[null,null]", 1.0, 1.0},
      {"null", 1.0, 1.0},
  };
  for (const auto& c : cases) {
    Controller ctl;
    ctl.p_limit = c.before;
    auto d = kit::from_json<CreateControllerData>(std::string(R"({"p_limit":)") + c.option + "}");
    ASSERT_TRUE(d.has_value()) << c.option;
    ctl.update_from_create_data(*d);
    EXPECT_EQ(ctl.p_limit, c.after) << c.option;
  }
}

TEST(PidUpdate, Settings) {
  Pid pid;
  pid.update_from_create_data(data(R"({"enabled":true,"setpoint":7,"update_interval_ms":1500,)"
                                   R"("output_limits":[0,100],"integral_term":2})"));
  EXPECT_TRUE(pid.enabled);
  EXPECT_EQ(pid.setpoint, 7);
  EXPECT_EQ(pid.update_interval, std::chrono::milliseconds(1500));
  EXPECT_EQ(pid.output_limits, (OutputLimits{0.0, 100.0}));
  EXPECT_EQ(pid.integral_term, 2);
  // The pair is replaced as a unit, so a null inside it removes the lower limit of 0, while a null
  // in place of a whole setting leaves that setting alone.
  pid.update_from_create_data(data(R"({"output_limits":[null,100],"enabled":null})"));
  EXPECT_EQ(pid.output_limits, (OutputLimits{std::nullopt, 100.0})) << "both limits replaced at once";
  EXPECT_TRUE(pid.enabled) << "null leaves a setting unchanged";
  // The largest u32, close to 50 days in milliseconds, must arrive without overflow or a change of
  // sign.
  pid.update_from_create_data(data(R"({"update_interval_ms":4294967295})"));
  EXPECT_EQ(pid.update_interval, std::chrono::milliseconds(4294967295LL));
}

// Fixes the exact error wording. A pair that is too short reports its length, while one that is
// too long is read for two values and then reports trailing characters. 4294967296 is one past the
// largest u32. A repeated key is an error; the later value does not win.
TEST(CreatePidData, ReaderErrors) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"update_interval_ms":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"update_interval_ms":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"update_interval_ms":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"output_limits":[1]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"output_limits":[1,2,3]})", "trailing characters"},
      {R"({"schedule":[{"process":[1,2,3]}]})", "trailing characters"},
      {R"({"schedule":[{"p_limit":[1]}]})", "invalid length 1, expected tuple struct SettableOption with 2 elements"},
      {R"({"schedule":[{"p_limit":3}]})", "invalid type: integer `3`, expected tuple struct SettableOption"},
      {R"({"schedule":[{"kp":1,"kp":2}]})", "duplicate field `kp`"},
      {R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"},
      {R"({"schedule":[3]})", "invalid type: integer `3`, expected struct CreateControllerData"},
      {R"("x")", "invalid type: string \"x\", expected struct CreatePidData"},
      {R"({"setpoint":"1"})", "invalid type: string \"1\", expected f64"},
  };
  for (const auto& c : cases) {
    auto r = kit::from_json<CreatePidData>(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().text(), c.error) << c.json;
  }
  EXPECT_TRUE(kit::from_json<CreatePidData>(R"({"setpoint":1,"unknown":2})").has_value()) << "unknown keys skipped";
}

// The text is already in the form the writer gives, with unset fields as null and whole numbers as
// 1.0, so it must come back character for character. It includes a null schedule element and a
// half-empty pair, which must not be dropped.
TEST(CreatePidData, RoundTrip) {
  const std::string text =
      R"({"enabled":true,"setpoint":1.5,"update_interval_ms":250,"schedule":[{"process":[0.0,1.0],"error":null,)"
      R"("control":null,"bias":null,"kp":2.0,"ki":null,"kd":null,"linearity":null,"beta":null,"setpoint_range":null,)"
      R"("p_limit":[3.0,false],"i_limit":null,"d_limit":null,"delta_limit":null,"integral_valid":null,"dead_zone":[null,true]},null],)"
      R"("output_limits":[null,5.0],"integral_term":null})";
  auto d = kit::from_json<CreatePidData>(text);
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(kit::to_json(*d), text);
  // Both halves of the pair stay optional after reading, so a flag given as false is distinct from
  // one left out.
  EXPECT_EQ(kit::debug(d->schedule->at(0)->p_limit), "Some(SettableOption(Some(3.0), Some(false)))");
}

}  // namespace
