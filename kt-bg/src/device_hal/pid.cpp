/*
 * Computes one controller output from the reading y and keeps what the next call needs in the Pid
 * itself. Early exits come first: disabled, no earlier tick, interval not yet over, or no schedule
 * entry that applies. The first applicable entry supplies the gains, whose terms are limited
 * singly, summed with the bias and limited again. An empty result means there is no new output.
 */
#include "kt_bg/device_hal/pid.hpp"

#include <chrono>
#include <cmath>

namespace kt_bg::device_hal::pid {

namespace {

// Lower bound first, then upper; NaN compares false and passes unchanged. Unlike
// std::clamp, bounds that cross (a negative limit) are well defined.
double clamp(double v, double lower, double upper) {
  if (v < lower) return lower;
  if (v > upper) return upper;
  return v;
}

double clamp_sym(double v, const std::optional<double>& limit) { return limit ? clamp(v, -*limit, *limit) : v; }

}  // namespace

std::optional<double> evaluate(kt_types::pid::controller::Pid& pid, Instant now, double y, std::optional<double> c) {
  const std::optional<double> previous = pid.last_output ? std::optional(pid.last_output->output) : std::nullopt;
  if (!pid.enabled) return std::nullopt;
  // The first enabled call only sets the time base, as there is no elapsed time to integrate over
  // yet.
  if (!pid.last_tick) {
    pid.last_tick = now;
    return std::nullopt;
  }
  const Duration elapsed = now > *pid.last_tick ? now - *pid.last_tick : Duration::zero();
  if (elapsed < pid.update_interval) return std::nullopt;

  const double e = pid.setpoint - y;
  const kt_types::pid::controller::Controller* k = nullptr;
  for (std::size_t i = 0; i < pid.schedule.size(); ++i) {
    if (!pid.schedule[i].schedule.is_applicable(y, e, c)) continue;
    pid.active_schedule = static_cast<std::uint32_t>(i);
    k = &pid.schedule[i].controller;
    break;
  }
  // No entry: last_tick stays, so the next evaluation sees the longer time.
  if (!k) return std::nullopt;
  pid.last_tick = now;

  const double dt =
      static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) / 1'000'000.0;

  // last_tick has already moved, so time spent in the dead zone is never integrated later; the
  // integral term itself is kept.
  if (k->dead_zone && std::abs(e) < std::abs(*k->dead_zone)) {
    pid.last_input = y;
    pid.last_output.reset();
    return std::nullopt;
  }

  const double b = clamp(k->beta, 0.0, 1.0);
  const double eb = b * pid.setpoint - y;
  const double l = clamp(k->linearity, 0.0, 1.0);
  // With linearity 0, eb 10 and setpoint_range 50 the factor is 10/50, so p is kp * 2; linearity 1
  // gives plain kp * 10.
  const double p = clamp_sym(k->kp * eb * (l + (1.0 - l) * std::abs(eb) / k->setpoint_range), k->p_limit);

  double i = pid.integral_term;
  if (!k->integral_valid || std::abs(e) < std::abs(*k->integral_valid)) i = clamp_sym(i + dt * (e * k->ki), k->i_limit);

  // Taken from the change in y, not in the error, so a setpoint step causes no derivative jump.
  const double d = clamp_sym(pid.last_input ? -(k->kd * (y - *pid.last_input) / dt) : 0.0, k->d_limit);

  double u = p + i + d + k->bias;
  if (k->delta_limit) {
    const double span = std::abs(*k->delta_limit);
    // With c = 40 and a delta limit of 5, u stays within 35 to 45.
    const double around = c.value_or(previous.value_or(0.0));
    u = clamp(u, around - span, around + span);
  }
  // Applied last, so these limits win over the delta limit.
  if (pid.output_limits.lower && u < *pid.output_limits.lower) u = *pid.output_limits.lower;
  else if (pid.output_limits.upper && u > *pid.output_limits.upper) u = *pid.output_limits.upper;

  pid.last_input = y;
  pid.integral_term = i;
  pid.last_output = kt_types::pid::controller::PidOutput{p, i, d, u, now};
  return u;
}

}  // namespace kt_bg::device_hal::pid
