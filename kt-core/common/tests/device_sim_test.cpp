/*
 * Checks the simulated sensor signal, its random sources and the commands that set its parameters.
 * Signal::update changes a value in place: it adds the rate of change times the time since the
 * last update, adds noise from a Random, and keeps the result between min and max. The time of the
 * last update lives in the signal's ticker, so the result depends on earlier calls. The tests pass
 * in the time and mostly scripted samples, which lets them compare floats exactly.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "common/action/sim_params.hpp"
#include "common/device/sim.hpp"
#include "kit/serde.hpp"

namespace {

using common::device::sim::Random;
using common::device::sim::SeededRandom;
using common::device::sim::Signal;
using common::device::sim::SimParamKey;
using common::interface::Instant;
using namespace std::chrono_literals;

// Replays fixed unit samples and counts the draws.
class ScriptedRandom final : public Random {
 public:
  // The list needs at least one sample, because next_unit() takes a remainder by its size.
  explicit ScriptedRandom(std::vector<float> units) : units_(std::move(units)) {}
  float next_unit() override {
    ++draws;
    // Wraps around at the end of the list, so a single sample serves any number of draws.
    const float u = units_[next_ % units_.size()];
    ++next_;
    return u;
  }
  // Public so that a test can show that no sample was taken, which an unchanged value alone would
  // not prove.
  int draws = 0;

 private:
  std::vector<float> units_;
  std::size_t next_ = 0;
};

// A fixed start makes the elapsed times exact, and it is late enough that a case can step three
// seconds back from it.
const Instant t0{std::chrono::steady_clock::time_point(1000s)};

// Leaves the ticker unset, so the first update of such a signal has no elapsed time to work with.
Signal make(std::optional<float> roc, std::optional<float> noise, float min, float max) {
  Signal s;
  s.roc = roc;
  s.noise = noise;
  s.min = min;
  s.max = max;
  return s;
}

TEST(Signal, FirstUpdateOnlySetsTheTicker) {
  Signal s = make(2.0f, std::nullopt, 0, 100);
  ScriptedRandom random({0.5f});
  float value = 10;
  s.update(value, t0, random);
  EXPECT_EQ(value, 10);
  EXPECT_EQ(s.ticker.last, t0);
  // The second call has a previous time to measure from: 10 + 2.0 * 1.5 s = 13. Without a noise
  // amplitude no sample is drawn in either call.
  s.update(value, Instant{t0.at + 1500ms}, random);
  EXPECT_EQ(value, 13);
  EXPECT_EQ(random.draws, 0);
}

struct DriftCase {
  const char* what;
  float roc;
  std::chrono::nanoseconds elapsed;
  float start;
  float min;
  float max;
  float expected;
};

// Elapsed time is cut to whole milliseconds, so 1999.9 ms at 1/s adds 1.999. A negative span adds
// nothing. The limits apply after the drift: 95 + 10 * 2 = 115 ends at 100, and 5 - 20 = -15 ends
// at 0. The last row repeats the float operations in their order, because another order could
// round differently.
TEST(Signal, DriftInWholeMillisecondsAndClamp) {
  const DriftCase cases[] = {
      {"1500 ms at 2/s", 2.0f, 1500ms, 10, 0, 100, 13},
      {"1999.9 ms counts as 1999", 1.0f, 1999ms + 900us, 0, -10, 10, 1.999f},
      {"backwards in time adds nothing", 5.0f, -3s, 4, 0, 100, 4},
      {"above max ends at max", 10.0f, 2s, 95, 0, 100, 100},
      {"below min ends at min", -10.0f, 2s, 5, 0, 100, 0},
      {"f32 arithmetic", 0.1f, 333ms, 7.3f, 0, 100, 7.3f + 0.1f * 333.0f / 1000.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Signal s = make(c.roc, std::nullopt, c.min, c.max);
    // Setting the ticker by hand stands in for a first update, so the single call below covers the
    // whole elapsed time.
    s.ticker.last = t0;
    ScriptedRandom random({0.5f});
    float value = c.start;
    const Instant now{t0.at + c.elapsed};
    s.update(value, now, random);
    EXPECT_EQ(value, c.expected);
    EXPECT_EQ(s.ticker.last, now);  // the ticker follows the clock even when it went back
  }
}

// The limits hold even on the first update and without a rate: -3 becomes 0 and 20 becomes 14. NaN
// stays NaN and is not turned into one of the limits.
TEST(Signal, ClampWithoutRocAndNaN) {
  Signal s = make(std::nullopt, std::nullopt, 0, 14);
  ScriptedRandom random({0.5f});
  float value = -3;
  s.update(value, t0, random);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(s.ticker.last, t0);  // set with or without a rate of change
  value = 20;
  s.update(value, t0, random);
  EXPECT_EQ(value, 14);
  value = std::numeric_limits<float>::quiet_NaN();
  s.update(value, t0, random);
  EXPECT_TRUE(std::isnan(value));
}

TEST(Signal, NoNoiseWithoutAFinitePositiveAmplitude) {
  for (const float noise : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(noise);
    // The widest finite limits keep clamping from hiding an unwanted change to the value.
    Signal s = make(std::nullopt, noise, -FLT_MAX, FLT_MAX);
    // The sample is deliberately off centre. With 0.5, noise spread evenly around zero would add
    // nothing and a wrong draw could go unseen in the value.
    ScriptedRandom random({0.9f});
    float value = 5;
    s.update(value, t0, random);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(random.draws, 0);
  }
}

TEST(Signal, NoiseStaysInTheHalfOpenRange) {
  {
    Signal s = make(std::nullopt, 0.5f, -100, 100);
    ScriptedRandom lowest({0.0f});
    float value = 0;
    s.update(value, t0, lowest);
    EXPECT_EQ(value, -0.5f);
    EXPECT_EQ(lowest.draws, 1);
    // This is the largest float below 1. The upper bound is excluded, so even this sample must not
    // round up to 0.5.
    ScriptedRandom highest({1.0f - 0x1p-24f});
    value = 0;
    s.update(value, t0, highest);
    EXPECT_LT(value, 0.5f);
  }
  Signal s = make(std::nullopt, 0.5f, -100, 100);
  SeededRandom random(42);
  for (int i = 0; i < 10000; ++i) {
    // Starts from zero each time, so the value is one noise sample and not a growing sum.
    float value = 0;
    s.update(value, t0, random);
    ASSERT_GE(value, -0.5f) << i;
    ASSERT_LT(value, 0.5f) << i;
  }
}

// The full width of this range, twice FLT_MAX, does not fit in a float. Computing it in float
// would give infinity, so the samples cover both ends and the middle.
TEST(Signal, HugeNoiseStaysFinite) {
  Signal s = make(std::nullopt, FLT_MAX, -FLT_MAX, FLT_MAX);
  for (const float u : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f - 0x1p-24f}) {
    SCOPED_TRACE(u);
    ScriptedRandom random({u});
    float value = 0;
    s.update(value, t0, random);
    EXPECT_TRUE(std::isfinite(value));
    EXPECT_LE(std::fabs(value), FLT_MAX);
  }
}

TEST(Signal, DebugForm) {
  Signal s = make(2.0f, std::nullopt, 0, 14);
  EXPECT_EQ(kit::debug(s), "Signal { ticker: Ticker { last: None }, roc: Some(2.0), noise: None, min: 0.0, max: 14.0 }");
}

TEST(SimRandom, SeededIsReproducibleAndThreadGeneratorsAreSeparate) {
  SeededRandom a(7), b(7);
  for (int i = 0; i < 100; ++i) {
    const float u = a.next_unit();
    ASSERT_EQ(u, b.next_unit());
    ASSERT_GE(u, 0.0f);
    ASSERT_LT(u, 1.0f);
  }
  Random* main_random = &common::device::sim::thread_random();
  Random* other = nullptr;
  // The main thread's generator still exists while the other thread asks for its own, so the
  // addresses must differ. After the join the pointer is only compared, not dereferenced.
  std::thread([&] { other = &common::device::sim::thread_random(); }).join();
  EXPECT_NE(main_random, other);
  EXPECT_EQ(main_random, &common::device::sim::thread_random());
}

TEST(SimParamKeyText, Texts) {
  EXPECT_EQ(common::device::sim::as_str(SimParamKey::Value), "value");
  EXPECT_EQ(common::device::sim::as_str(SimParamKey::Roc), "roc");
  EXPECT_EQ(common::device::sim::as_str(SimParamKey::Noise), "noise");
  EXPECT_EQ(kit::to_json(SimParamKey::Roc), R"("roc")");
}

TEST(SetSimParamCommands, Reader) {
  using common::action::SetSimParamCommands;
  using common::action::SetSimParamCommandT;
  // A null entry and an entry made of nulls are different things: the second element holds no
  // command at all, while the third is a command that sets only the middle value.
  auto list = kit::from_json<SetSimParamCommands>(R"([[7.0,null,0.1],null,[null,0.5,null]])");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], (SetSimParamCommandT{7.0f, std::nullopt, 0.1f}));
  EXPECT_FALSE((*list)[1].has_value());
  EXPECT_EQ((*list)[2], (SetSimParamCommandT{std::nullopt, 0.5f, std::nullopt}));
  EXPECT_EQ(kit::to_json(*list), R"([[7.0,null,0.1],null,[null,0.5,null]])");

  struct Case {
    const char* json;
    const char* error;
  };
  // A list that is too short is reported by its length, but one that is too long shows up as
  // trailing characters. An object with a named field is not accepted in place of the three
  // positions.
  const Case cases[] = {
      {R"([[1,2]])", "invalid length 2, expected tuple struct SetSimParamCommandT with 3 elements"},
      {R"([[]])", "invalid length 0, expected tuple struct SetSimParamCommandT with 3 elements"},
      {R"([[1,2,3,4]])", "trailing characters"},
      {R"([{"value":1}])", "invalid type: map, expected tuple struct SetSimParamCommandT"},
      {R"([[1,"x",3]])", "invalid type: string \"x\", expected f32"},
      {R"({})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = kit::from_json<SetSimParamCommands>(c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
