/*
 * These tests fix when a Recordable yields a point and how it is written to and read from JSON. A
 * test sets the record flag and a rule, then feeds times and values to sample, which returns a
 * point or nothing and updates the state its rule uses: last_time for intervals, counter for
 * every-n, last_value for on-change. That state is carried from one call to the next, so the order
 * of the samples decides the results. The later tests cover the short JSON keys, the error texts,
 * and the sets that group recordables by device kind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kit/serde.hpp"
#include "kt_types/recordable.hpp"

namespace {

using namespace kt_types::recordable;

// One step of a scripted run: the time handed to sample and what must hold right after it.
struct Eval {
  std::int64_t now;
  bool point;              // a point is expected
  std::int64_t last_time;  // state after the evaluation
  std::uint32_t counter;
};

// Feeds the steps to r in order. The state of r runs on from step to step, so a row is only valid
// after the rows before it.
void run(Recordable<float>& r, const std::vector<Eval>& evals, float value = 1.0f) {
  for (std::size_t i = 0; i < evals.size(); ++i) {
    const auto& e = evals[i];
    // The trace names the step, counted from 1, in each failure message, since all rows fail at
    // the same source lines.
    SCOPED_TRACE("evaluation " + std::to_string(i + 1) + " at " + std::to_string(e.now));
    const auto p = r.sample(e.now, value);
    EXPECT_EQ(p.has_value(), e.point);
    if (p) {
      EXPECT_EQ(p->time, e.now);
      EXPECT_EQ(p->value, value);
    }
    // The state is compared even when no point came, because a rule may change it without giving
    // one, as the counter does.
    EXPECT_EQ(r.last_time, e.last_time);
    EXPECT_EQ(r.counter, e.counter);
  }
}

TEST(Recordable, RecordingOffGivesNothingAndChangesNothing) {
  for (const auto& kind : {RecordableType::everytime(), RecordableType::every_n(3), RecordableType::interval(10),
                           RecordableType::on_change()}) {
    SCOPED_TRACE(kit::debug(kind));
    // The state is chosen so that the stateful rules would fire if recording were on: the counter
    // is at 2 of 3, 500 is more than 10 past 123, and 9 differs from 4. No point and an unchanged
    // state therefore come from the flag alone.
    Recordable<float> r{false, kind, 123, 4.0f, 2};
    const Recordable<float> before = r;
    for (std::int64_t t : {0, 500, 100000}) EXPECT_FALSE(r.sample(t, 9.0f).has_value());
    EXPECT_EQ(r, before);
  }
}

TEST(Recordable, Everytime) {
  Recordable<float> r{true, RecordableType::everytime()};
  // The time 5 comes twice and gives two points: this rule does not filter repeated times and
  // keeps no state.
  run(r, {{5, true, 0, 0}, {5, true, 0, 0}, {6, true, 0, 0}});
  EXPECT_FALSE(r.last_value.has_value());
}

TEST(Recordable, EveryN) {
  Recordable<float> three{true, RecordableType::every_n(3)};
  // The counter goes 1, 2 and then reaches 3, which gives the point and sets it back to 0, so
  // points fall on the 3rd and 6th evaluation.
  run(three, {{1, false, 0, 1}, {2, false, 0, 2}, {3, true, 0, 0}, {4, false, 0, 1}, {5, false, 0, 2}, {6, true, 0, 0}});
  // With n at 0 or 1 each evaluation gives a point, and the counter is back at 0 after each one.
  for (std::uint32_t n : {0u, 1u}) {
    SCOPED_TRACE(n);
    Recordable<float> every{true, RecordableType::every_n(n)};
    run(every, {{1, true, 0, 0}, {2, true, 0, 0}, {3, true, 0, 0}});
  }
}

TEST(Recordable, IntervalMovesItsTimeOnlyWithAPoint) {
  Recordable<float> r{true, RecordableType::interval(1000), 5000};
  // A point needs more than the interval since the last point. 6500 is 1500 past 5000 and records;
  // 7000 is only 500 past 6500 and leaves the time alone, so 8001 is measured from 6500 and
  // records.
  run(r, {
             {6500, true, 6500, 0},
             {7000, false, 6500, 0},
             {8001, true, 8001, 0},
             {9001, false, 8001, 0},  // exactly the interval: no point
             {9002, true, 9002, 0},
         });
}

TEST(Recordable, IntervalFromCreation) {
  // The last time starts at 0, so the first sample at 5000 is already more than 1000 past it and
  // gives a point.
  Recordable<float> r{true, RecordableType::interval(1000)};
  run(r, {{5000, true, 5000, 0}, {6500, true, 6500, 0}, {7000, false, 6500, 0}, {8001, true, 8001, 0}});
}

TEST(Recordable, IntervalKeepsRecordingWhenUpdatesComeFasterThanIt) {
  // Updates every 100 ms with a 1000 ms interval: a point about every 1100 ms, not only
  // the first one.
  Recordable<float> r{true, RecordableType::interval(1000)};
  // A start far from 0 makes the first update a point, as the last time is still 0.
  const std::int64_t start = 1'700'000'000'000;
  std::vector<std::int64_t> points;
  // After the point at 0, the update at 1000 is exactly one interval later and gives nothing, so
  // the next point comes at 1100. The time moves only with a point; if each update moved it, the
  // gap would stay at 100 and no second point would ever come.
  for (std::int64_t t = start; t <= start + 5000; t += 100)
    if (auto p = r.sample(t, 1.0f)) points.push_back(p->time - start);
  // The next point would fall at 5500, after the last update at 5000.
  EXPECT_EQ(points, (std::vector<std::int64_t>{0, 1100, 2200, 3300, 4400}));
}

TEST(Recordable, IntervalRestartsWhenTheClockGoesBack) {
  Recordable<float> r{true, RecordableType::interval(1000), 10000};
  // 5000 lies before the last time of 10000, so the time is set back to 5000 without a point. 5500
  // is then 500 past it, and 6001 is 1001 past it and records. Without the step back, nothing
  // would be recorded until the clock had passed 11000.
  run(r, {{5000, false, 5000, 0}, {5500, false, 5000, 0}, {6001, true, 6001, 0}});
}

TEST(Recordable, OnChange) {
  Recordable<float> r{true, RecordableType::on_change()};
  // There is no last value yet, so the first sample counts as a change.
  EXPECT_TRUE(r.sample(1, 2.0f).has_value());
  EXPECT_EQ(r.last_value, 2.0f);
  EXPECT_FALSE(r.sample(2, 2.0f).has_value());
  EXPECT_TRUE(r.sample(3, 3.0f).has_value());
  EXPECT_EQ(r.last_value, 3.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN is unequal to itself, so a sensor that keeps reporting NaN gives a point at each sample
  // under this rule.
  EXPECT_TRUE(r.sample(4, nan).has_value());
  EXPECT_TRUE(r.sample(5, nan).has_value());  // NaN != NaN
  EXPECT_EQ(r.last_time, 0);
  EXPECT_EQ(r.counter, 0u);

  // The same rule works on whole numbers, where going back to an earlier value such as 0 is a
  // change again.
  Recordable<std::uint8_t> status{true, RecordableType::on_change()};
  EXPECT_TRUE(status.sample(1, 1).has_value());
  EXPECT_FALSE(status.sample(2, 1).has_value());
  EXPECT_TRUE(status.sample(3, 0).has_value());
}

TEST(Recordable, OnlyTheRuleInForceChangesItsState) {
  // The rule starts as every 5th with a last time and a last value already set, so the checks
  // below can show that counting leaves both untouched.
  Recordable<float> r{true, RecordableType::every_n(5), 777, 1.0f, 0};
  r.sample(1000, 9.0f);
  r.sample(1001, 9.0f);
  EXPECT_EQ(r.counter, 2u);
  EXPECT_EQ(r.last_time, 777);
  EXPECT_EQ(r.last_value, 1.0f);
  r.kind = RecordableType::on_change();
  // The last value is still 1, because the two samples of 9 under the counting rule did not store
  // it. So 9 is a change here.
  EXPECT_TRUE(r.sample(1002, 9.0f).has_value());
  EXPECT_EQ(r.counter, 2u);
  r.kind = RecordableType::every_n(5);
  r.sample(1003, 9.0f);
  EXPECT_EQ(r.counter, 3u);  // resumes where it left off
}

TEST(RecordableJson, Writer) {
  // A rule without a number is written as a bare string, one with a number as an object with a
  // single key. A missing last value is written as null.
  EXPECT_EQ(kit::to_json(Recordable<float>{true, RecordableType::on_change()}),
            R"({"r":true,"k":"OnChange","t":0,"v":null,"c":0})");
  EXPECT_EQ(kit::to_json(Recordable<float>{false, RecordableType::every_n(5), 12, 2.5f, 3}),
            R"({"r":false,"k":{"EveryN":5},"t":12,"v":2.5,"c":3})");
  EXPECT_EQ(kit::to_json(Recordable<double>{true, RecordableType::interval(60000), -4, 0.1, 0}),
            R"({"r":true,"k":{"Interval":60000},"t":-4,"v":0.1,"c":0})");
  // JSON has no form for NaN, so the value becomes null and looks just like a missing last value
  // in the text.
  EXPECT_EQ(kit::to_json(Recordable<float>{true, RecordableType::everytime(), 0,
                                           std::numeric_limits<float>::quiet_NaN(), 0}),
            R"({"r":true,"k":"Everytime","t":0,"v":null,"c":0})");
  // The generic value must hold null for infinity as well, not a number that could not be written
  // later.
  const auto value = kit::to_value(Recordable<float>{true, RecordableType::everytime(), 0,
                                                     std::numeric_limits<float>::infinity(), 0});
  // An assertion rather than an expectation, because the next line reads through the pointer.
  ASSERT_NE(value.find("v"), nullptr);
  EXPECT_TRUE(value.find("v")->is_null());
  // An 8-bit value must come out as the number 3, not as a character.
  EXPECT_EQ(kit::to_json(Recordable<std::uint8_t>{true, RecordableType::on_change(), 0, std::uint8_t{3}, 0}),
            R"({"r":true,"k":"OnChange","t":0,"v":3,"c":0})");
}

struct ReadCase {
  const char* json;
  const char* error;  // nullptr: reads
};

TEST(RecordableJson, Reader) {
  // Of the five members only v may be left out. Keys may come in any order and unknown ones are
  // skipped, but a repeated key is an error. The array form goes by position and needs all five
  // entries, so even an absent value has to be given there as null.
  const ReadCase cases[] = {
      {R"({"r":true,"k":"OnChange","t":0,"c":0})", nullptr},
      {R"({"r":true,"k":"OnChange","t":0,"v":null,"c":0})", nullptr},
      {R"({"c":0,"t":5,"k":{"EveryN":5},"r":false,"x":[1]})", nullptr},
      {R"({"r":true,"k":{"Interval":60000},"t":0,"v":1.5,"c":0})", nullptr},
      {R"({"r":true,"k":{"Everytime":null},"t":0,"c":0})", nullptr},
      {R"([true,"Everytime",0,null,0])", nullptr},
      {R"({"r":true,"k":"OnChange","t":0})", "missing field `c`"},
      {R"({"k":"OnChange","t":0,"c":0})", "missing field `r`"},
      {R"({"r":true,"t":0,"c":0})", "missing field `k`"},
      {R"({"r":true,"k":"OnChange","c":0})", "missing field `t`"},
      {R"({"r":true,"r":true,"k":"OnChange","t":0,"c":0})", "duplicate field `r`"},
      {R"({"r":true,"k":"onchange","t":0,"c":0})",
       "unknown variant `onchange`, expected one of `Everytime`, `EveryN`, `Interval`, `OnChange`"},
      {R"({"r":true,"k":{"Hourly":1},"t":0,"c":0})",
       "unknown variant `Hourly`, expected one of `Everytime`, `EveryN`, `Interval`, `OnChange`"},
      {R"({"r":true,"k":"EveryN","t":0,"c":0})", "invalid type: unit variant, expected newtype variant"},
      {R"({"r":true,"k":{"EveryN":-1},"t":0,"c":0})", "invalid value: integer `-1`, expected u32"},
      {R"({"r":true,"k":{"Interval":1.5},"t":0,"c":0})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"r":true,"k":{"EveryN":1,"Interval":2},"t":0,"c":0})",
       "invalid value: map, expected map with a single key"},
      {R"({"r":true,"k":5,"t":0,"c":0})", "invalid type: integer `5`, expected enum RecordableType"},
      {R"({"r":true,"k":"OnChange","t":0,"c":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"r":true,"k":"OnChange","t":0,"c":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"r":1,"k":"OnChange","t":0,"c":0})", "invalid type: integer `1`, expected a boolean"},
      {R"([true,"Everytime",0,null])", "invalid length 4, expected struct Recordable with 5 elements"},
      {R"([true,"Everytime",0,null,0,0])", "trailing characters"},
      {R"("x")", "invalid type: string \"x\", expected struct Recordable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = kit::from_json<Recordable<float>>(c.json);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // The range of v follows the value type: 300 reads as a float but does not fit into 8 bits, and
  // it is refused rather than cut down.
  auto u8 = kit::from_json<Recordable<std::uint8_t>>(R"({"r":true,"k":"OnChange","t":0,"v":300,"c":0})");
  ASSERT_FALSE(u8.has_value());
  EXPECT_EQ(u8.error().text(), "invalid value: integer `300`, expected u8");
}

TEST(RecordableJson, ReadsRulesAndState) {
  auto r = kit::from_json<Recordable<float>>(R"({"r":true,"k":{"EveryN":5},"t":9,"v":2.5,"c":3})");
  ASSERT_TRUE(r.has_value());
  // Compares the whole record, so the count of 3 and the time of 9 must survive reading and
  // recording can go on in mid-count.
  EXPECT_EQ(*r, (Recordable<float>{true, RecordableType::every_n(5), 9, 2.5f, 3}));
  auto i = kit::from_json<Recordable<float>>(R"({"r":false,"k":{"Interval":60000},"t":0,"c":0})");
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(i->kind, RecordableType::interval(60000));
  EXPECT_FALSE(i->last_value.has_value());
}

TEST(RecordableDebug, Forms) {
  EXPECT_EQ(kit::debug(RecordableType::everytime()), "Everytime");
  EXPECT_EQ(kit::debug(RecordableType::on_change()), "OnChange");
  EXPECT_EQ(kit::debug(RecordableType::every_n(5)), "EveryN(5)");
  EXPECT_EQ(kit::debug(RecordableType::interval(1000)), "Interval(1000)");
  // The debug form uses the full member names, while the JSON form uses the one-letter keys.
  EXPECT_EQ(kit::debug(Recordable<float>{true, RecordableType::interval(1000), 0, 2.0f, 0}),
            "Recordable { record: true, kind: Interval(1000), last_time: 0, last_value: Some(2.0), counter: 0 }");
  // A set prints under the same name, Recordable, as the single recordable inside it, so nested
  // output repeats the word.
  EXPECT_EQ(kit::debug(balance::RecordableSet{}),
            "Recordable { grams: Recordable { record: false, kind: Everytime, last_time: 0, last_value: None, "
            "counter: 0 } }");
}

// The JSON keys of every kind's recordable set, in order.
template <class Set>
std::string keys_of() {
  std::string keys;
  // Kept in a named variable because the loop walks over members that live inside it.
  const kit::Value value = kit::to_value(Set{});
  // A space follows each key, the last one too, which is why the expected texts below end in a
  // space.
  for (const auto& member : value.as_object()) keys += member.first + " ";
  return keys;
}

TEST(RecordableSets, KeysPerKindInOrder) {
  // These keys are the format that the reader requires: a set that lacks one is refused, as the
  // next test shows. Renaming a key therefore makes JSON written earlier unreadable.
  EXPECT_EQ(keys_of<balance::RecordableSet>(), "g ");
  EXPECT_EQ(keys_of<mass_flow::meter::RecordableSet>(), "v ");
  EXPECT_EQ(keys_of<optical_density::RecordableSet>(), "od t n m ");
  EXPECT_EQ(keys_of<pump::peristaltic::RecordableSet>(), "md mm s m ");
  EXPECT_EQ(keys_of<ph::RecordableSet>(), "v ");
  EXPECT_EQ(keys_of<valve::pinch::RecordableSet>(), "p ");
  EXPECT_EQ(keys_of<pressure::transducer::RecordableSet>(), "v ");
  EXPECT_EQ(keys_of<valve::solenoid::RecordableSet>(), "p ");
  EXPECT_EQ(keys_of<pump::syringe::RecordableSet>(), "s m um fv fu ft fi fw p v pm ");
  EXPECT_EQ(keys_of<temperature::RecordableSet>(), "c ");
  EXPECT_EQ(keys_of<test_device::RecordableSet>(), "v r ");
}

TEST(RecordableSets, RoundTripAndMissingKey) {
  std::vector<pump::syringe::RecordableSet> sets(2);
  // The two sets differ in which members are changed, so the comparison would notice values that
  // end up in the wrong set or member.
  sets[0].status = {true, RecordableType::every_n(4), 0, std::uint8_t{2}, 3};
  sets[1].finite_units = {true, RecordableType::interval(500), 1234, std::uint8_t{1}, 0};
  sets[1].position = {false, RecordableType::on_change(), 0, 12.5f, 0};
  auto back = kit::from_json<std::vector<pump::syringe::RecordableSet>>(kit::to_json(sets));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, sets);

  kit::Value v = kit::to_value(pump::syringe::RecordableSet{});
  // Has to be a reference: erasing from a copy would leave v complete and the read would succeed.
  auto& members = v.as_object();
  std::erase_if(members, [](const kit::Member& m) { return m.first == "fu"; });
  auto missing = kit::from_value<pump::syringe::RecordableSet>(v);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `fu`");

  // The members given here leave out their own v and are accepted; the error is about the whole
  // recordable m. Inside a set no recordable is optional.
  auto peristaltic = kit::from_json<pump::peristaltic::RecordableSet>(
      R"({"md":{"r":true,"k":"Everytime","t":0,"c":0},"mm":{"r":true,"k":"Everytime","t":0,"c":0},"s":{"r":true,"k":"Everytime","t":0,"c":0}})");
  ASSERT_FALSE(peristaltic.has_value());
  EXPECT_EQ(peristaltic.error().text(), "missing field `m`");
}

TEST(RecordableSets, UpdateRecordableSetsEveryFlagAndKeepsRules) {
  std::vector<optical_density::RecordableSet> sets(3);
  // Starts switched off and in mid-count, so the update can be seen to turn on the flag and touch
  // nothing else.
  sets[1].od = {false, RecordableType::every_n(3), 0, std::nullopt, 2};
  update_recordable(sets, true);
  for (const auto& s : sets) {
    EXPECT_TRUE(s.od.record);
    EXPECT_TRUE(s.transmitted.record);
    EXPECT_TRUE(s.ninety_deg.record);
    EXPECT_TRUE(s.mcfarland.record);
  }
  EXPECT_EQ(sets[1].od.kind, RecordableType::every_n(3));
  // With the rule and the count of 2 kept, the next sample after switching on would be the third
  // and give a point.
  EXPECT_EQ(sets[1].od.counter, 2u);
  update_recordable(sets, false);
  for (const auto& s : sets) EXPECT_FALSE(s.mcfarland.record);
}

}  // namespace
