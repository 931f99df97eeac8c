/*
 * Reads and writes the PID settings types, merges create and update messages into a controller,
 * and produces its full and compact JSON. Merging changes just the fields a message carries, at
 * the level of the Pid and of each schedule entry. Ticks are kept on the steady clock and turned
 * into wall-clock milliseconds when JSON is written, which is why both writers can fail.
 * CompactPid::from copies the state without converting it, so the caller can release its lock
 * before calling to_value.
 */
#include "kt_types/pid/controller.hpp"

#include <utility>

#include "kit/serde.hpp"
#include "kit/time.hpp"

namespace kit {
namespace {

// Reads a two-element array into `a` and `b`. `expecting` names the form in the
// reader's texts ("a tuple of size 2", "tuple struct SettableOption with 2 elements").
template <class A, class B>
Status read_pair(const Value& v, A& a, B& b, std::string_view type_text, std::string_view length_text) {
  // The checks run from type to length to elements, so a wrong length is reported before any
  // element is read.
  if (!v.is_array()) return std::unexpected(invalid_type(v, type_text));
  const auto& items = v.as_array();
  if (items.size() < 2) return std::unexpected(invalid_length(items.size(), length_text));
  if (items.size() > 2) return std::unexpected(extra_element(items.size(), items[2]));
  // Elements are written straight into the outputs: if the second one fails, the first has already
  // been overwritten.
  if (auto s = Codec<A>::read(items[0], a); !s) return s;
  return Codec<B>::read(items[1], b);
}

template <class A, class B>
void debug_pair(std::string& out, std::string_view name, const A& a, const B& b) {
  out += name;
  out += '(';
  debug_to(out, a);
  out += ", ";
  debug_to(out, b);
  out += ')';
}

}  // namespace

using kt_types::pid::Bounds;
using kt_types::pid::OutputLimits;
using kt_types::pid::SettableOption;

Status Codec<Bounds>::read(const Value& v, Bounds& out) {
  return read_pair(v, out.lower, out.upper, "a tuple of size 2", "a tuple of size 2");
}
Value Codec<Bounds>::write(const Bounds& b) { return Value(Array{Codec<double>::write(b.lower), Codec<double>::write(b.upper)}); }
void Codec<Bounds>::debug(std::string& out, const Bounds& b) { debug_pair(out, "", b.lower, b.upper); }

Status Codec<OutputLimits>::read(const Value& v, OutputLimits& out) {
  return read_pair(v, out.lower, out.upper, "a tuple of size 2", "a tuple of size 2");
}
Value Codec<OutputLimits>::write(const OutputLimits& b) { return Value(Array{kit::to_value(b.lower), kit::to_value(b.upper)}); }
void Codec<OutputLimits>::debug(std::string& out, const OutputLimits& b) { debug_pair(out, "", b.lower, b.upper); }

Status Codec<SettableOption>::read(const Value& v, SettableOption& out) {
  return read_pair(v, out.value, out.clear, "tuple struct SettableOption",
                   "tuple struct SettableOption with 2 elements");
}
Value Codec<SettableOption>::write(const SettableOption& b) {
  return Value(Array{kit::to_value(b.value), kit::to_value(b.clear)});
}
void Codec<SettableOption>::debug(std::string& out, const SettableOption& b) {
  debug_pair(out, "SettableOption", b.value, b.clear);
}

}  // namespace kit

namespace kt_types::pid::controller {

std::expected<std::int64_t, kit::Error> instant_to_millis(Instant t, Instant now, std::int64_t wall_now) {
  // The steady clock has no calendar meaning, so the age of the instant is subtracted from the
  // wall time: 1500 ms old at wall time 10000 gives 8500.
  const std::int64_t age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count();
  const std::int64_t ms = wall_now - age_ms;
  // An age greater than the wall time would place the instant before the epoch, which is rejected.
  if (ms < 0) return std::unexpected(kit::Error("invalid system time"));
  return ms;
}

std::expected<std::int64_t, kit::Error> instant_to_millis(Instant t) {
  return instant_to_millis(t, std::chrono::steady_clock::now(), kit::time::now_ms());
}

void Controller::update_from_create_data(const messages::CreateControllerData& d) {
  // Pairs each optional in the message with the field it sets, so one loop handles them all; a new
  // setting needs its pair here or it is ignored.
  const std::pair<const std::optional<double>*, double*> values[] = {
      {&d.bias, &bias}, {&d.kp, &kp}, {&d.ki, &ki}, {&d.kd, &kd}, {&d.linearity, &linearity}, {&d.beta, &beta},
      {&d.setpoint_range, &setpoint_range}};
  for (const auto& [given, field] : values)
    if (*given) *field = **given;
  // Limits are optional in the controller too, so a given one goes through SettableOption::apply
  // rather than plain assignment. One that is absent from the message leaves the stored limit
  // alone.
  const std::pair<const std::optional<SettableOption>*, std::optional<double>*> limits[] = {
      {&d.p_limit, &p_limit},         {&d.i_limit, &i_limit},
      {&d.d_limit, &d_limit},         {&d.delta_limit, &delta_limit},
      {&d.integral_valid, &integral_valid}, {&d.dead_zone, &dead_zone}};
  for (const auto& [given, limit] : limits)
    if (*given) (*given)->apply(*limit);
}

bool ControllerSchedule::is_applicable(double process_value, double error_value,
                                       std::optional<double> control_value) const {
  // A range that is not set places no restriction, so a schedule without ranges applies
  // everywhere.
  if (process && !process->contains(process_value)) return false;
  if (error && !error->contains(error_value)) return false;
  // Without a control value the control range is ignored rather than failing the match.
  if (control && control_value && !control->contains(*control_value)) return false;
  return true;
}

void Pid::update_from_create_data(messages::CreatePidData data) {
  if (data.enabled) enabled = *data.enabled;
  if (data.setpoint) setpoint = *data.setpoint;
  if (data.update_interval_ms) update_interval = std::chrono::milliseconds(*data.update_interval_ms);
  if (data.output_limits) output_limits = *data.output_limits;
  if (data.integral_term) integral_term = *data.integral_term;
  // A missing or empty schedule keeps the existing entries; it does not clear them.
  if (!data.schedule || data.schedule->empty()) return;

  auto& given = *data.schedule;
  if (schedule.empty()) {
    for (auto& element : given) {
      // Null elements create no entry, so later ones move up: a, null, b gives two entries, with b
      // at index 1.
      if (!element) continue;
      ScheduleEntry entry;
      entry.schedule = {element->process, element->error, element->control};
      entry.controller.update_from_create_data(*element);
      schedule.push_back(std::move(entry));
    }
    return;
  }
  // Once entries exist, elements are matched by position and the number of entries stays fixed.
  // With two entries and three elements, the third element is ignored, and a null element leaves
  // its entry unchanged.
  for (std::size_t i = 0; i < given.size() && i < schedule.size(); ++i) {
    if (!given[i]) continue;
    auto& entry = schedule[i];
    const auto& element = *given[i];
    // Only ranges that are given replace the stored ones, so an update cannot remove a range by
    // leaving it out.
    if (element.process) entry.schedule.process = element.process;
    if (element.error) entry.schedule.error = element.error;
    if (element.control) entry.schedule.control = element.control;
    entry.controller.update_from_create_data(element);
  }
}

namespace {

kit::Value number(double d) { return kit::to_value(d); }

std::expected<kit::Value, kit::Error> optional_instant(const std::optional<Instant>& t) {
  // An unset instant is written as an empty value and is not an error.
  if (!t) return kit::Value();
  auto ms = instant_to_millis(*t);
  if (!ms) return std::unexpected(std::move(ms.error()));
  return kit::Value(*ms);
}

}  // namespace

std::expected<kit::Value, kit::Error> Pid::to_value() const {
  // Both timestamps are converted before the object is built, so a failure returns the error
  // alone.
  auto tick = optional_instant(last_tick);
  if (!tick) return tick;
  kit::Value output;
  if (last_output) {
    auto ticks = instant_to_millis(last_output->ticks);
    if (!ticks) return std::unexpected(std::move(ticks.error()));
    output = kit::Value(kit::Object{{"p", number(last_output->p)},
                                    {"i", number(last_output->i)},
                                    {"d", number(last_output->d)},
                                    {"output", number(last_output->output)},
                                    {"ticks", kit::Value(*ticks)}});
  }
  // The cast drops the fraction, and the remainder goes into the second field: 1500 ms gives 1
  // second there and half a second left over.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(update_interval);
  const auto nanos = (update_interval - secs).count();
  kit::Object o;
  o.emplace_back("enabled", kit::Value(enabled));
  o.emplace_back("update_interval", kit::Value(kit::Object{{"secs", kit::Value(std::uint64_t(secs.count()))},
                                                           {"nanos", kit::Value(std::uint64_t(nanos))}}));
  o.emplace_back("last_tick", std::move(*tick));
  o.emplace_back("setpoint", number(setpoint));
  o.emplace_back("last_input", kit::to_value(last_input));
  o.emplace_back("last_output", std::move(output));
  o.emplace_back("schedule", kit::to_value(schedule));
  o.emplace_back("active_schedule", kit::to_value(active_schedule));
  o.emplace_back("integral_term", number(integral_term));
  o.emplace_back("output_limits", kit::to_value(output_limits));
  return kit::Value(std::move(o));
}

CompactPid CompactPid::from(const Pid& pid) {
  CompactPid c;
  c.e = pid.enabled;
  // Still a steady-clock instant here; to_value converts it, against the clocks as they stand at
  // that later moment.
  c.lt = pid.last_tick;
  c.sp = pid.setpoint;
  c.i = pid.last_input;
  // Before the first output these four fields keep their defaults.
  if (pid.last_output) {
    c.lo = pid.last_output->output;
    c.lp = pid.last_output->p;
    c.li = pid.last_output->i;
    c.ld = pid.last_output->d;
  }
  c.a = pid.active_schedule;
  c.it = pid.integral_term;
  return c;
}

std::expected<kit::Value, kit::Error> CompactPid::to_value() const {
  auto tick = optional_instant(lt);
  if (!tick) return tick;
  return kit::Value(kit::Object{{"e", kit::Value(e)},
                                {"lt", std::move(*tick)},
                                {"sp", number(sp)},
                                {"i", kit::to_value(i)},
                                {"lo", kit::to_value(lo)},
                                {"lp", kit::to_value(lp)},
                                {"li", kit::to_value(li)},
                                {"ld", kit::to_value(ld)},
                                {"a", kit::to_value(a)},
                                {"it", number(it)}});
}

}  // namespace kt_types::pid::controller
