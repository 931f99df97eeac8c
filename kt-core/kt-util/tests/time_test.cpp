/*
 * Checks that the millisecond and instant readings both follow the clock installed through
 * kit::time::set_clock: first a hand-driven clock, then, with none installed, the host's system
 * clock. The second test relies on ClockGuard having put the null clock back.
 */
#include "kt_util/time.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kt_util::time {
namespace {

class ClockGuard {
 public:
  explicit ClockGuard(const kit::time::Clock& clock) { kit::time::set_clock(&clock); }
  ~ClockGuard() { kit::time::set_clock(nullptr); }
};

TEST(KtUtilTime, ReadsTheProcessClock) {
  kit::time::ManualClock clock(1'765'937'538'123);
  // Declared after the clock, so it is destroyed first and the clock is uninstalled before it goes
  // out of scope.
  ClockGuard guard(clock);
  EXPECT_EQ(timestamp_utc_millis(), 1'765'937'538'123);
  // Two readings within one millisecond agree.
  EXPECT_EQ(timestamp_utc_millis(), timestamp_utc_millis());
  EXPECT_EQ(now(), (kit::time::Instant{1'765'937'538, 123'000'000}));
  clock.advance(1);
  EXPECT_EQ(timestamp_utc_millis(), 1'765'937'538'124);
  EXPECT_EQ(kit::time::format_rfc3339(now(), 3), "2025-12-17T02:12:18.124Z");
}

TEST(KtUtilTime, SystemClockAgreesWithTheHost) {
  using namespace std::chrono;
  // The host readings taken before and after must bracket both results, so this order matters.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto millis = timestamp_utc_millis();
  const kit::time::Instant instant = now();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, millis);
  EXPECT_LE(millis, after);
  EXPECT_LT(instant.nanos, 1'000'000'000u);
  EXPECT_LE(before, instant.to_ms());
  EXPECT_LE(instant.to_ms(), after);
}

}  // namespace
}  // namespace kt_util::time
