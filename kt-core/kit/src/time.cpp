/*
 * Supplies the clocks and converts instants to and from RFC 3339 text. An Instant is whole seconds
 * since the Unix epoch plus nanoseconds that count forward, also before 1970, which is why the
 * divisions here round down. Formatting writes UTC, and parsing subtracts the offset it reads to
 * get back to UTC. clock() returns the clock installed by set_clock(), or the system clock when
 * there is none.
 */
#include "kit/time.hpp"

#include <date/date.h>

#include <atomic>
#include <chrono>
#include <cstdio>

namespace kit::time {
namespace {

// Not owned: an installed clock must outlive its use by any thread.
std::atomic<const Clock*> g_clock{nullptr};

const SystemClock& system_clock() {
  static const SystemClock c;
  return c;
}

// Floor division for negative instants.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero, so one is taken off when there is a remainder and the
  // signs differ: -1 / 1000 gives 0, and the result is -1.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

Millis SystemClock::now_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The origin of this clock is unspecified, so only differences between its readings mean anything;
// they are not dates.
Millis SteadyClock::now_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const Clock& steady_clock() {
  static const SteadyClock c;
  return c;
}

const Clock& clock() {
  const Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : system_clock();
}

// Null brings back the system clock. Release here pairs with the acquire in clock(), so a thread
// that sees the pointer also sees the finished object behind it.
void set_clock(const Clock* c) { g_clock.store(c, std::memory_order_release); }

Instant Instant::from_ms(Millis ms) {
  const std::int64_t s = floor_div(ms, 1000);
  // The remainder is never negative: -1 ms becomes second -1 plus 999,000,000 ns, which to_ms()
  // turns back into -1.
  return Instant{s, static_cast<std::uint32_t>((ms - s * 1000) * 1'000'000)};
}

Millis Instant::to_ms() const { return seconds * 1000 + nanos / 1'000'000; }

std::string format_rfc3339(Instant t, int digits, Offset offset) {
  using namespace std::chrono;
  // Rounding down keeps secs_of_day within 0 to 86399: second -1 is day -1 at 86399, printed as
  // 1969-12-31T23:59:59.
  const std::int64_t days = floor_div(t.seconds, 86400);
  const std::int64_t secs_of_day = t.seconds - days * 86400;
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(secs_of_day / 3600), static_cast<int>(secs_of_day / 60 % 60),
                        static_cast<int>(secs_of_day % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (digits > 0) {
    // Other digit counts go up to the next of 3, 6 or 9. The fraction is cut, not rounded, so
    // 1,999,999 ns at 3 digits prints `.001`.
    const int width = digits <= 3 ? 3 : digits <= 6 ? 6 : 9;
    std::uint32_t frac = t.nanos;
    for (int i = width; i < 9; ++i) frac /= 10;
    n = std::snprintf(buf, sizeof buf, ".%0*u", width, frac);
    out.append(buf, static_cast<std::size_t>(n));
  }
  // The offset only picks how UTC is spelled; the time itself is not shifted.
  out += offset == Offset::Z ? "Z" : "+00:00";
  return out;
}

// Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 120,000,000 ns prints as `.120`.
std::string format_rfc3339_auto(Instant t, Offset offset) {
  int digits = 0;
  if (t.nanos == 0) digits = 0;
  else if (t.nanos % 1'000'000 == 0) digits = 3;
  else if (t.nanos % 1'000 == 0) digits = 6;
  else digits = 9;
  return format_rfc3339(t, digits, offset);
}

std::expected<Instant, std::string> parse_rfc3339(std::string_view s) {
  auto fail = [&](const char* why) { return std::unexpected(std::string(why)); };
  std::size_t i = 0;
  // Reads exactly width digits. On failure the cursor i stays put, though out may already have
  // changed.
  auto number = [&](int width, int& out) {
    if (i + static_cast<std::size_t>(width) > s.size()) return false;
    out = 0;
    for (int k = 0; k < width; ++k) {
      const char c = s[i + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += static_cast<std::size_t>(width);
    return true;
  };
  auto expect = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!number(4, year) || !expect('-') || !number(2, month) || !expect('-') || !number(2, day))
    return fail("input contains invalid characters");
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return fail("premature end of input");
  ++i;
  if (!number(2, hour) || !expect(':') || !number(2, minute) || !expect(':') || !number(2, second))
    return fail("input contains invalid characters");
  std::uint32_t nanos = 0;
  if (expect('.')) {
    int count = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, which also keeps nanos from overflowing.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
      ++count;
      ++i;
    }
    if (count == 0) return fail("input contains invalid characters");
    // Scales a short fraction to nanoseconds: `.25` gives 25 after two digits, then seven more
    // tens make 250,000,000.
    for (int k = count; k < 9; ++k) nanos *= 10;
  }
  int offset_minutes = 0;
  if (expect('Z') || expect('z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    // The range checks come last because oh and om are set only once both reads have succeeded.
    if (!number(2, oh) || !expect(':') || !number(2, om) || oh > 23 || om > 59)
      return fail("input contains invalid characters");
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return fail("premature end of input");
  }
  if (i != s.size()) return fail("trailing input");
  // A leap second (:60) is accepted and folded into the next second's start.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return fail("input is out of range");
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  // Checks the day against its month and leap years, so 2023-02-29 is refused here.
  if (!ymd.ok()) return fail("input is out of range");
  const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  // Local time is UTC plus the offset, so the offset is taken away: 12:00:00+02:00 loses 7200
  // seconds and becomes 10:00:00 UTC.
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return Instant{secs, nanos};
}

}  // namespace kit::time
