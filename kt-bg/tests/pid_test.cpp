/*
 * Feeds evaluate() with chosen instants and measurements and compares the outputs with numbers
 * worked out by hand. The controller's memory (last tick, last input, integral, last output) lives
 * in the Pid itself, so calls on one Pid build on each other and their order matters. The first
 * call only starts the clock and returns nothing, which is why each test begins with one at t0.
 * The later arguments are the measurement y and, where known, the output device's present value.
 */
#include "kt_bg/device_hal/pid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace kt_bg::device_hal::pid {
namespace {

using namespace std::chrono_literals;
using kt_types::pid::Bounds;
using kt_types::pid::controller::Controller;
using kt_types::pid::controller::Pid;
using kt_types::pid::controller::ScheduleEntry;

// An hour past the clock's epoch, so that t0 can't be mistaken for a default Instant{}.
const Instant t0 = Instant{} + 1h;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// setpoint 10, kp 2, one schedule entry without conditions, 1 s between outputs.
Pid base_pid() {
  // At y = 4 the error is 10 - 4 = 6, and the plain output is 2 x 6 = 12. Table rows that expect
  // 12 show that their setting had no effect.
  Pid pid;
  pid.enabled = true;
  pid.update_interval = 1s;
  pid.setpoint = 10;
  ScheduleEntry entry;
  entry.controller.kp = 2;
  pid.schedule.push_back(entry);
  return pid;
}
// Refers to whatever entry is first at the time of the call, so after an insertion at the front it
// would reach another controller.
Controller& k(Pid& pid) { return pid.schedule[0].controller; }

// The first output: one evaluation to start, the second 1 s later with y = 4 (so e = 6
// and, with beta 1, eb = 6).
TEST(PidEvaluate, FirstOutputCases) {
  // With beta 0 the proportional part is 2 x (0 - 4) = -8. Linearity 0 multiplies by |eb| / range,
  // so 2 x 6 x 6 / 3 = 24; linearity 0.5 takes half of each, a factor of 0.5 + 0.5 x 2 = 1.5,
  // which gives 18.
  struct Case {
    const char* name;
    // Negative limits count by their size: a dead zone of -7 holds an error of 6, and
    // integral_valid -8 lets it integrate to 1 + 0.5 x 6 = 4. With integral_valid 2 the integral
    // stays at 1, and not even its limit of 0.5 is applied.
    std::function<void(Pid&)> configure;
    std::optional<double> c;  // the output device's present value
    // Empty where evaluate() must give no output at all, which is different from an output of 0.
    // With crossed limits {20, 10} the lower one is tested first, so 12 becomes 20 and stays
    // there.
    std::optional<double> expected;
  } cases[] = {
      {"proportional", [](Pid&) {}, std::nullopt, 12},
      {"disabled", [](Pid& p) { p.enabled = false; }, std::nullopt, std::nullopt},
      {"beta 0 acts on -y only", [](Pid& p) { k(p).beta = 0; }, std::nullopt, -8},
      {"beta above 1 is 1", [](Pid& p) { k(p).beta = 5; }, std::nullopt, 12},
      {"linearity 0 grows with |eb|/range", [](Pid& p) { k(p).linearity = 0, k(p).setpoint_range = 3; }, std::nullopt, 24},
      {"linearity 0.5", [](Pid& p) { k(p).linearity = 0.5, k(p).setpoint_range = 3; }, std::nullopt, 18},
      {"linearity below 0 is 0", [](Pid& p) { k(p).linearity = -1, k(p).setpoint_range = 3; }, std::nullopt, 24},
      {"p_limit", [](Pid& p) { k(p).p_limit = 5; }, std::nullopt, 5},
      {"integral", [](Pid& p) { k(p).kp = 0, k(p).ki = 0.5; }, std::nullopt, 3},
      {"i_limit", [](Pid& p) { k(p).kp = 0, k(p).ki = 0.5, k(p).i_limit = 2; }, std::nullopt, 2},
      {"integral_valid 2 with |e| 6: frozen, unclamped",
       [](Pid& p) { k(p).kp = 0, k(p).ki = 0.5, k(p).integral_valid = 2, k(p).i_limit = 0.5, p.integral_term = 1; },
       std::nullopt, 1},
      {"integral_valid -8 with |e| 6: integrates",
       [](Pid& p) { k(p).kp = 0, k(p).ki = 0.5, k(p).integral_valid = -8, p.integral_term = 1; }, std::nullopt, 4},
      {"first output has no derivative", [](Pid& p) { k(p).kp = 0, k(p).kd = 100; }, std::nullopt, 0},
      {"bias", [](Pid& p) { k(p).kp = 0, k(p).bias = 1.5; }, std::nullopt, 1.5},
      {"delta_limit around the device value", [](Pid& p) { k(p).delta_limit = 1; }, 5.0, 6},
      {"delta_limit below the device value", [](Pid& p) { k(p).delta_limit = 1, k(p).kp = -2; }, 5.0, 4},
      {"delta_limit without any value: around 0", [](Pid& p) { k(p).delta_limit = -1; }, std::nullopt, 1},
      {"output upper limit", [](Pid& p) { p.output_limits.upper = 10; }, std::nullopt, 10},
      {"output lower limit first", [](Pid& p) { p.output_limits = {20, 10}; }, std::nullopt, 20},
      {"dead zone holds", [](Pid& p) { k(p).dead_zone = -7; }, std::nullopt, std::nullopt},
      {"outside the dead zone", [](Pid& p) { k(p).dead_zone = 5; }, std::nullopt, 12},
      {"process range excludes y", [](Pid& p) { p.schedule[0].schedule.process = Bounds{0, 3}; }, std::nullopt, std::nullopt},
      {"error range includes e, bounds inclusive", [](Pid& p) { p.schedule[0].schedule.error = Bounds{6, 6}; },
       std::nullopt, 12},
      {"control range excludes c", [](Pid& p) { p.schedule[0].schedule.control = Bounds{0, 1}; }, 5.0, std::nullopt},
      {"control range without a device value imposes nothing",
       [](Pid& p) { p.schedule[0].schedule.control = Bounds{0, 1}; }, std::nullopt, 12},
  };
  for (const auto& c : cases) {
    // A fresh Pid for each row, so no integral or last output carries over.
    Pid pid = base_pid();
    c.configure(pid);
    EXPECT_FALSE(evaluate(pid, t0, 4, c.c)) << c.name << ": the first evaluation only starts the clock";
    auto u = evaluate(pid, t0 + 1s, 4, c.c);
    ASSERT_EQ(u.has_value(), c.expected.has_value()) << c.name;
    if (u) {
      EXPECT_DOUBLE_EQ(*u, *c.expected) << c.name;
      // The stored output is the one after all limits, since the next rate limit works from it.
      EXPECT_EQ(pid.last_output->output, *u) << c.name;
    }
  }
}

TEST(PidEvaluate, NoOutputBeforeTheFirstTickOrTheInterval) {
  Pid pid = base_pid();
  pid.update_interval = 500ms;
  std::vector<int> outputs;
  // Ticks 11 and 12 are past the second output but less than 500 ms after it, so they give nothing
  // and leave last_tick at tick 10.
  for (int tick = 0; tick <= 12; ++tick)
    if (evaluate(pid, t0 + tick * 100ms, 4, std::nullopt)) outputs.push_back(tick);
  EXPECT_EQ(outputs, (std::vector<int>{5, 10})) << "every fifth 100 ms tick";
  EXPECT_EQ(pid.last_tick, t0 + 1s);
  EXPECT_EQ(pid.active_schedule, 0u);
}

TEST(PidEvaluate, NoApplicableEntryKeepsTheClockRunning) {
  Pid pid = base_pid();
  k(pid).kp = 0;
  k(pid).ki = 1;
  pid.schedule[0].schedule.process = Bounds{0, 5};
  ASSERT_FALSE(evaluate(pid, t0, 9, std::nullopt));
  EXPECT_FALSE(evaluate(pid, t0 + 1s, 9, std::nullopt)) << "y 9 is outside the process range";
  // The clock stays at t0 when no entry applies, so the next output integrates over the skipped
  // time too.
  EXPECT_EQ(pid.last_tick, t0);
  EXPECT_FALSE(pid.active_schedule);
  auto u = evaluate(pid, t0 + 3s, 4, std::nullopt);
  ASSERT_TRUE(u);
  EXPECT_DOUBLE_EQ(*u, 18) << "dt is the whole 3 s since the first tick: I = 3 x 6";
}

TEST(PidEvaluate, TheFirstApplicableEntryWins) {
  Pid pid = base_pid();
  ScheduleEntry low;
  low.controller.kp = 1;
  low.schedule.process = Bounds{0, 5};
  // The new entry becomes index 0 and the original index 1. At y = 4 both apply and the first
  // gives 1 x 6 = 6; at y = 8 only the original does, with 2 x 2 = 4.
  pid.schedule.insert(pid.schedule.begin(), low);
  ASSERT_FALSE(evaluate(pid, t0, 4, std::nullopt));
  EXPECT_DOUBLE_EQ(*evaluate(pid, t0 + 1s, 4, std::nullopt), 6);
  EXPECT_EQ(pid.active_schedule, 0u);
  EXPECT_DOUBLE_EQ(*evaluate(pid, t0 + 2s, 8, std::nullopt), 4);
  EXPECT_EQ(pid.active_schedule, 1u);
}

TEST(PidEvaluate, DerivativeOnTheMeasurement) {
  Pid pid = base_pid();
  k(pid).kp = 0;
  k(pid).kd = 3;
  ASSERT_FALSE(evaluate(pid, t0, 4, std::nullopt));
  EXPECT_DOUBLE_EQ(*evaluate(pid, t0 + 1s, 4, std::nullopt), 0);
  EXPECT_DOUBLE_EQ(*evaluate(pid, t0 + 3s, 6, std::nullopt), -3) << "-(3 x 2 / 2 s)";
  k(pid).d_limit = 1;
  // y falls from 6 to 2 within 1 s, so the term is -(3 x -4 / 1) = 12, cut to 1. The stored d is
  // the limited value as well.
  EXPECT_DOUBLE_EQ(*evaluate(pid, t0 + 4s, 2, std::nullopt), 1) << "+12, limited";
  EXPECT_DOUBLE_EQ(pid.last_output->d, 1);
}

TEST(PidEvaluate, TheTimeStepCountsWholeMicroseconds) {
  Pid pid = base_pid();
  k(pid).kp = 0;
  k(pid).ki = 1;
  pid.setpoint = 5;
  ASSERT_FALSE(evaluate(pid, t0, 4, std::nullopt));
  // Error and ki are both 1, so the output is the time step itself. The 1999 ns count as 1 µs;
  // rounding would give 1.000002.
  auto u = evaluate(pid, t0 + 1s + 1999ns, 4, std::nullopt);
  ASSERT_TRUE(u);
  EXPECT_DOUBLE_EQ(*u, 1.000001);
}

TEST(PidEvaluate, DeadZoneFreezesTheIntegralAndForgetsTheOutput) {
  Pid pid = base_pid();
  k(pid).kp = 0;
  k(pid).ki = 1;
  k(pid).dead_zone = 2;
  k(pid).delta_limit = 0.5;
  ASSERT_FALSE(evaluate(pid, t0, 4, std::nullopt));
  EXPECT_DOUBLE_EQ(*evaluate(pid, t0 + 1s, 4, std::nullopt), 0.5) << "I 6, rate-limited around 0";
  EXPECT_DOUBLE_EQ(pid.integral_term, 6);
  // Unlike the case where no entry applies, the dead zone still moves last_tick and last_input on.
  // Only the integral stays, and the last output is dropped.
  EXPECT_FALSE(evaluate(pid, t0 + 2s, 9, std::nullopt)) << "|e| 1 is inside the dead zone";
  EXPECT_FALSE(pid.last_output);
  EXPECT_EQ(pid.last_input, 9);
  EXPECT_DOUBLE_EQ(pid.integral_term, 6);
  EXPECT_EQ(pid.last_tick, t0 + 2s);
  // The integral is now 12, far above the rate limit. Had the earlier output of 0.5 been
  // remembered, the result would be 1.0 instead of 0.5.
  auto u = evaluate(pid, t0 + 3s, 4, std::nullopt);
  EXPECT_DOUBLE_EQ(*u, 0.5) << "without a previous output or a device value the rate limit is around 0";
  EXPECT_DOUBLE_EQ(*evaluate(pid, t0 + 4s, 4, std::nullopt), 1.0) << "then around the previous output";
  EXPECT_DOUBLE_EQ(*evaluate(pid, t0 + 5s, 4, 3.0), 3.5) << "the device's own value comes first";
}

TEST(PidEvaluate, NaNPassesTheClampsAndNeverEntersTheDeadZone) {
  Pid pid = base_pid();
  k(pid).dead_zone = 100;
  k(pid).p_limit = 1;
  pid.output_limits = {-1, 1};
  ASSERT_FALSE(evaluate(pid, t0, kNaN, std::nullopt));
  // Comparisons with NaN are false, so neither the limits nor the dead zone of 100 takes hold and
  // the NaN comes out as the output.
  auto u = evaluate(pid, t0 + 1s, kNaN, std::nullopt);
  ASSERT_TRUE(u);
  EXPECT_TRUE(std::isnan(*u));
  // The same rule works the other way round here: NaN can't be shown to lie within even a huge
  // range, so the entry does not apply.
  pid.schedule[0].schedule.process = Bounds{-1e9, 1e9};
  EXPECT_FALSE(evaluate(pid, t0 + 2s, kNaN, std::nullopt)) << "NaN fails a present range";
}

}  // namespace
}  // namespace kt_bg::device_hal::pid
