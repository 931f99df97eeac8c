/*
 * Checks how instants are written as RFC 3339 text, read back from it, and taken from a clock that
 * a test can replace. An instant is seconds since 1970 in UTC plus nanoseconds, and the first two
 * tests are pure conversions on it. The last one changes the process-wide clock, so it has to put
 * the default back before it ends.
 */
#include <gtest/gtest.h>

#include "kit/time.hpp"

namespace {

using kit::time::Instant;
using kit::time::Offset;

TEST(Time, FormatsRfc3339) {
  const Instant t{1797473538, 123456789};  // 2026-12-17T02:12:18.123456789Z
  EXPECT_EQ(kit::time::format_rfc3339(t, 0), "2026-12-17T02:12:18Z");
  EXPECT_EQ(kit::time::format_rfc3339(t, 3), "2026-12-17T02:12:18.123Z");
  // Extra digits are cut, not rounded: 123456789 ns at six digits gives .123456, where rounding
  // would give .123457.
  EXPECT_EQ(kit::time::format_rfc3339(t, 6), "2026-12-17T02:12:18.123456Z");
  EXPECT_EQ(kit::time::format_rfc3339(t, 9), "2026-12-17T02:12:18.123456789Z");
  EXPECT_EQ(kit::time::format_rfc3339(t, 3, Offset::PlusZero), "2026-12-17T02:12:18.123+00:00");
  EXPECT_EQ(kit::time::format_rfc3339_auto(Instant{0, 0}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(kit::time::format_rfc3339_auto(Instant{0, 5'000'000}), "1970-01-01T00:00:00.005+00:00");
  EXPECT_EQ(kit::time::format_rfc3339_auto(Instant{0, 5'000}), "1970-01-01T00:00:00.000005+00:00");
  // One millisecond before the epoch borrows from the second before it, giving 59.999 and not a
  // negative fraction.
  EXPECT_EQ(kit::time::format_rfc3339(Instant::from_ms(-1), 3), "1969-12-31T23:59:59.999Z");
}

TEST(Time, ParsesRfc3339AndNormalisesToUtc) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
  } cases[] = {
      {"2026-12-17T02:12:18Z", 1797473538, 0},
      {"2026-12-17t02:12:18.5z", 1797473538, 500'000'000},
      {"2026-12-17T03:12:18.123456789+01:00", 1797473538, 123'456'789},
      {"2026-12-16T21:12:18-05:00", 1797473538, 0},
      {"2026-12-17 02:12:18.1234567891+00:00", 1797473538, 123'456'789},
  };
  // Offsets are subtracted: 21:12:18-05:00 on the 16th is 02:12:18 UTC on the 17th. A tenth
  // fraction digit is dropped.
  for (const auto& c : cases) {
    auto r = kit::time::parse_rfc3339(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, (Instant{c.seconds, c.nanos})) << c.text;
  }
  for (const char* bad : {"", "2026-12-17", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-12-17T02:12:18", "2026-12-17T02:12:18.Z", "2026-12-17T25:00:00Z",
                          "2026-12-17T02:12:18Zx", "2026-12-17T02:12:18+1:00"})
    EXPECT_FALSE(kit::time::parse_rfc3339(bad)) << bad;
}

TEST(Time, InjectableClock) {
  kit::time::ManualClock manual(1000);
  kit::time::set_clock(&manual);
  EXPECT_EQ(kit::time::now_ms(), 1000);
  manual.advance(250);
  EXPECT_EQ(kit::time::now_ms(), 1250);
  // The clock was handed over as a pointer to a local, so it must be withdrawn before manual goes
  // out of scope.
  kit::time::set_clock(nullptr);
  EXPECT_GT(kit::time::now_ms(), 1'700'000'000'000);
  EXPECT_EQ(Instant::from_ms(1250).to_ms(), 1250);
  EXPECT_EQ(Instant::from_ms(-1250).to_ms(), -1250);
}

}  // namespace
