/*
 * Converts the wall clock to UTC calendar fields and text, checks calendar fields before they
 * become text, and decides when the next time sync is due. Both now and as_string go through one
 * formatter, so their texts have the same shape. The sync decision uses monotonic instants, which
 * a change of the wall clock does not move.
 */
#include "kt_app_lib/state/datetime.hpp"

#include <fmt/format.h>

#include "kit/serde.hpp"
#include "kit/time.hpp"

namespace kt_app_lib::state::app::datetime {

namespace {

constexpr std::int32_t kMinYear = -262144;
constexpr std::int32_t kMaxYear = 262143;

// 2024 and 2000 are leap years; 1900 is not, being divisible by 100 but not by 400.
bool leap(std::int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::uint32_t days_in_month(std::int32_t year, std::uint32_t month) {
  static constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table, so it must be 1 to 12 on entry; as_string checks that before it
  // calls.
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

std::string format(std::int32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                   std::uint32_t minute, std::uint32_t second) {
  // Years outside 0 to 9999 carry a sign that counts towards the width of five: -5 becomes -0005
  // and 12345 becomes +12345.
  const std::string y = year >= 0 && year <= 9999 ? fmt::format("{:04}", year) : fmt::format("{:+05}", year);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", y, month, day, hour, minute, second);
}

void debug_instant(std::string& out, const std::optional<MonotonicInstant>& at) {
  if (!at) {
    out += "None";
    return;
  }
  const auto since = at->time_since_epoch();
  // Rounding down keeps the nanoseconds from going negative: -0.25 s splits into -1 s and
  // 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  out += fmt::format("Some(Instant {{ tv_sec: {}, tv_nsec: {} }})", static_cast<std::int64_t>(secs.count()),
                     static_cast<std::int64_t>(nanos.count()));
}

}  // namespace

Datetime Datetime::now() {
  using namespace std::chrono;
  // Milliseconds in 64 bits: no time_t on the way.
  const sys_time<milliseconds> at{milliseconds(kit::time::now_ms())};
  // Splitting at midnight leaves a time of day for the clock fields. For example, 90061000 ms is
  // one day plus 3661 s, which gives 1970-01-02 01:01:01.
  const auto day_start = floor<days>(at);
  const year_month_day date{day_start};
  const hh_mm_ss time{floor<seconds>(at - day_start)};
  Datetime out;
  out.year = static_cast<int>(date.year());
  out.month = static_cast<unsigned>(date.month());
  out.day = static_cast<unsigned>(date.day());
  out.hour = static_cast<std::uint32_t>(time.hours().count());
  out.minute = static_cast<std::uint32_t>(time.minutes().count());
  out.second = static_cast<std::uint32_t>(time.seconds().count());
  out.datetime = format(out.year, out.month, out.day, out.hour, out.minute, out.second);
  return out;
}

std::expected<Datetime, kit::Error> Datetime::from_json(std::string_view text) { return kit::from_json<Datetime>(text, kit::kMaxInputValues); }

std::string Datetime::to_json() const { return kit::to_json(*this); }

// Builds the text from the fields and ignores the stored datetime string. An impossible date such
// as 30 February, or a second of 60, gives nullopt.
std::optional<std::string> Datetime::as_string() const {
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return format(year, month, day, hour, minute, second);
}

bool TimeSyncState::sync_due(MonotonicInstant now, std::chrono::seconds interval) const {
  if (!last_update) return true;
  // An instant earlier than the last update counts as no time elapsed. The comparison below is
  // strict: with an interval of 3600 s, exactly 3600 s is not yet due.
  const auto elapsed = now > *last_update ? now - *last_update : MonotonicInstant::duration::zero();
  return elapsed > interval;
}

std::string TimeSyncState::debug_locked() const {
  std::string out = "RwLock { data: TimeSyncState { last_update: ";
  debug_instant(out, last_update);
  out += ", last_try: ";
  debug_instant(out, last_try);
  out += " }, poisoned: false, .. }";
  return out;
}

}  // namespace kt_app_lib::state::app::datetime
