// One PID controller's settings and run state (`Pid`), its gain schedule, and its two
// JSON forms: the full form (setup and controller replies) and the short-key live form
// (`CompactPid`).
//
// The model computes nothing: the device service's PID tick reads `schedule`, runs the
// first applicable entry and writes the run state back (`last_tick`, `last_input`,
// `last_output`, `active_schedule`, `integral_term`). No locks here: a Pid lives in the
// controller list, whose lock guards it.
//
// Instants are monotonic; their JSON form is wall-clock milliseconds since the epoch
// (the instant's age taken from the present wall clock). An instant that would fall
// before the epoch (a Pi that booted without a clock) makes writing fail with
// "invalid system time".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kit/error.hpp"
#include "kit/value.hpp"
#include "kt_types/pid/messages.hpp"

namespace kt_types::pid::controller {

using Instant = std::chrono::steady_clock::time_point;

// Wall-clock milliseconds of a monotonic instant, or "invalid system time": `wall_now`
// minus the instant's age (`now` - t) in whole milliseconds, truncated, so an instant
// 2.5 s old reads as the wall time minus 2500 whatever the remainder.
std::expected<std::int64_t, kit::Error> instant_to_millis(Instant t, Instant now, std::int64_t wall_now);
// The same with the present (kit's wall clock and the monotonic clock).
std::expected<std::int64_t, kit::Error> instant_to_millis(Instant t);

// One tuning block (not the named list element kt_types::pid::Controller).
struct Controller {
  double bias = 0;
  double kp = 0;
  double ki = 0;
  double kd = 0;
  double linearity = 1;       // share of the proportional term linear in the error
  double beta = 1;            // setpoint weight of the proportional term
  double setpoint_range = 1;  // scale of the non-linear share
  std::optional<double> p_limit, i_limit, d_limit, delta_limit, integral_valid, dead_zone;

  friend bool operator==(const Controller&, const Controller&) = default;
  static constexpr auto kit_record() {
    using C = Controller;
    return kit::record("Controller", kit::field("bias", &C::bias), kit::field("kp", &C::kp),
                       kit::field("ki", &C::ki), kit::field("kd", &C::kd), kit::field("linearity", &C::linearity),
                       kit::field("beta", &C::beta), kit::field("setpoint_range", &C::setpoint_range),
                       kit::field("p_limit", &C::p_limit), kit::field("i_limit", &C::i_limit),
                       kit::field("d_limit", &C::d_limit), kit::field("delta_limit", &C::delta_limit),
                       kit::field("integral_valid", &C::integral_valid), kit::field("dead_zone", &C::dead_zone));
  }

  // Given tuning values replace the current ones; limits follow their SettableOption.
  // The condition ranges of `data` are not this block's (Pid applies them).
  void update_from_create_data(const messages::CreateControllerData& data);
};

// The conditions of one schedule entry; none means "always".
struct ControllerSchedule {
  std::optional<Bounds> process, error, control;

  friend bool operator==(const ControllerSchedule&, const ControllerSchedule&) = default;
  static constexpr auto kit_record() {
    using S = ControllerSchedule;
    return kit::record("ControllerSchedule", kit::field("process", &S::process), kit::field("error", &S::error),
                       kit::field("control", &S::control));
  }

  // Inclusive ranges; NaN fails any present range that checks it; a control range is
  // not checked when there is no control value.
  bool is_applicable(double process_value, double error_value, std::optional<double> control_value) const;
};

struct ScheduleEntry {
  Controller controller;
  ControllerSchedule schedule;

  friend bool operator==(const ScheduleEntry&, const ScheduleEntry&) = default;
  static constexpr auto kit_record() {
    return kit::record("ScheduleEntry", kit::field("controller", &ScheduleEntry::controller),
                       kit::field("schedule", &ScheduleEntry::schedule));
  }
};

// The result of one run.
struct PidOutput {
  double p = 0;
  double i = 0;
  double d = 0;
  double output = 0;
  Instant ticks{};
  friend bool operator==(const PidOutput&, const PidOutput&) = default;
};

struct Pid {
  bool enabled = false;
  std::chrono::nanoseconds update_interval = std::chrono::seconds(1);
  std::optional<Instant> last_tick;
  double setpoint = 0;
  std::optional<double> last_input;
  std::optional<PidOutput> last_output;
  std::vector<ScheduleEntry> schedule;
  std::optional<std::uint32_t> active_schedule;
  double integral_term = 0;
  OutputLimits output_limits;

  friend bool operator==(const Pid&, const Pid&) = default;

  // Applies creation data: enabled, setpoint, update interval, output limits (both at
  // once), integral term, then the schedule. A non-empty schedule fills an empty one
  // (null elements add nothing) or changes the existing entries position by position
  // (null elements and elements past the end are skipped): the entry count is fixed by
  // the first non-empty schedule a controller receives.
  void update_from_create_data(messages::CreatePidData data);

  // The full form: {"enabled", "update_interval": {"secs", "nanos"}, "last_tick",
  // "setpoint", "last_input", "last_output", "schedule", "active_schedule",
  // "integral_term", "output_limits"}.
  std::expected<kit::Value, kit::Error> to_value() const;
};

// The live form of a Pid: {"e", "lt", "sp", "i", "lo", "lp", "li", "ld", "a", "it"}.
struct CompactPid {
  bool e = false;
  std::optional<Instant> lt;
  double sp = 0;
  std::optional<double> i;
  std::optional<double> lo, lp, li, ld;  // the last output and its terms
  std::optional<std::uint32_t> a;
  double it = 0;

  static CompactPid from(const Pid& pid);
  std::expected<kit::Value, kit::Error> to_value() const;
};

}  // namespace kt_types::pid::controller
