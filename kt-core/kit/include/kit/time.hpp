// Time: UTC milliseconds since the Unix epoch, an injectable clock, RFC 3339 text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kit::time {

// Milliseconds since 1970-01-01T00:00:00Z.
using Millis = std::int64_t;

// A millisecond clock, injectable so that tests can move time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Millis now_ms() const = 0;
};

// The wall clock: UTC milliseconds since the epoch. Setting the system time moves it.
class SystemClock final : public Clock {
 public:
  Millis now_ms() const override;
};

// The monotonic clock (any epoch): it never jumps, so it measures intervals and due
// times; its readings are never shown or stored.
class SteadyClock final : public Clock {
 public:
  Millis now_ms() const override;
};
const Clock& steady_clock();

// A clock that only moves when told to. Not thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Millis start = 0) : now_(start) {}
  Millis now_ms() const override { return now_; }
  void set(Millis t) { now_ = t; }
  void advance(Millis d) { now_ += d; }

 private:
  Millis now_;
};

// The process clock; tests may replace it (nullptr restores the system clock).
const Clock& clock();
void set_clock(const Clock* clock);
inline Millis now_ms() { return clock().now_ms(); }

enum class Offset : unsigned char { Z, PlusZero };  // "Z" or "+00:00"

// A UTC instant with nanosecond precision.
struct Instant {
  std::int64_t seconds = 0;      // since the epoch
  std::uint32_t nanos = 0;       // 0..999'999'999
  static Instant from_ms(Millis ms);
  Millis to_ms() const;  // floor
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// RFC 3339 text, UTC, with `digits` fraction digits (0, 3, 6 or 9; others round up to
// the next of these) and the given offset form: "2026-12-17T02:12:18.123Z".
std::string format_rfc3339(Instant t, int digits = 9, Offset offset = Offset::Z);
// Like Rust's to_rfc3339(): the fraction is left out when zero, else 3, 6 or 9 digits,
// whichever shows it exactly; offset "+00:00".
std::string format_rfc3339_auto(Instant t, Offset offset = Offset::PlusZero);

// Parses RFC 3339 ("T" or "t" or " " between date and time, any fraction length,
// "Z"/"z" or ±hh:mm); the result is normalised to UTC.
std::expected<Instant, std::string> parse_rfc3339(std::string_view text);

}  // namespace kit::time
