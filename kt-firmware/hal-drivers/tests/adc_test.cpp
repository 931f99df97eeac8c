/*
 * Checks the ADC and DAC byte formats, the averaged reading and the saturating casts without
 * hardware. Lambdas play the bus transfer and a Pause object records each wait instead of
 * sleeping, so the tests can count both. Results are compared with values worked out by hand.
 */
#include "hal_drivers/adc.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "hal_drivers/numeric.hpp"

namespace hal_drivers {
namespace {

TEST(Converters, ByteFormats) {
  // The low five bits of the first byte and the high seven of the second make the value: (31 << 7)
  // + 127 = 4095.
  EXPECT_EQ(adc::mcp3201_value({0x1F, 0xFE}), 4095);
  EXPECT_EQ(adc::mcp3201_value({0xE0, 0x01}), 0) << "the null bit and the LSB-first tail are ignored";
  EXPECT_EQ(adc::mcp3201_value({0x0F, 0xA0}), (0x0F << 7) | 0x50);
  // 1300 is 0x514; its top four bits follow a fixed high nibble of 3, giving 0x35 0x14.
  EXPECT_EQ(adc::mcp492x_bytes(1300), (std::array<std::uint8_t, 2>{0x35, 0x14}));
  EXPECT_EQ(adc::mcp492x_bytes(0xFFFF), (std::array<std::uint8_t, 2>{0x3F, 0xFF})) << "only 12 bits reach the DAC";
}

struct Pause {
  std::vector<long> pauses;
  void operator()(std::chrono::microseconds d) { pauses.push_back(static_cast<long>(d.count())); }
};

TEST(Converters, AveragedReadingDividesByTheCountAndTreatsZeroAsOne) {
  struct Case {
    const char* name;
    std::uint16_t averaging;
    bool with_interval;
    std::size_t transfers;
    std::uint16_t expected;
  };
  // Samples count up from 1000, so ten of them average 1004.5, which the integer result cuts to
  // 1004.
  const Case cases[] = {
      {"ten samples", 10, true, 10, 1004},
      {"zero counts as one", 0, true, 1, 1000},
      {"no interval: one sample", 10, false, 1, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t next = 1000;
    std::size_t transfers = 0;
    auto transfer = [&](const std::array<std::uint8_t, 2>& tx, std::array<std::uint8_t, 2>& rx)
        -> std::expected<void, int> {
      EXPECT_EQ(tx, (std::array<std::uint8_t, 2>{0, 0}));
      ++transfers;
      const std::uint16_t v = next++;
      // Packs v the way mcp3201_value() unpacks it: 1000 becomes 07 D0, and (7 << 7) + 104 is 1000
      // again.
      rx = {static_cast<std::uint8_t>(v >> 7), static_cast<std::uint8_t>(v << 1)};
      return {};
    };
    adc::MCP3201 chip;
    chip.averaging = c.averaging;
    if (c.with_interval) chip.interval = std::chrono::nanoseconds(1000);
    Pause pause;
    auto r = chip.get_avg_adc_reading(transfer, &pause);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expected);
    EXPECT_EQ(transfers, c.transfers);
    // One pause is expected per sample, the last included, and none without an interval.
    EXPECT_EQ(pause.pauses.size(), c.with_interval ? c.transfers : 0u);
    if (!pause.pauses.empty()) {
      EXPECT_EQ(pause.pauses.front(), 1) << "1000 ns is one whole microsecond";
    }
  }
}

TEST(Converters, FailedTransferEndsTheReading) {
  int calls = 0;
  auto transfer = [&](const std::array<std::uint8_t, 2>&, std::array<std::uint8_t, 2>&) -> std::expected<void, int> {
    // The third of ten transfers fails; the count of 3 below shows that no further one is tried
    // and that the error comes through unchanged.
    if (++calls == 3) return std::unexpected(7);
    return {};
  };
  adc::MCP3201 chip{std::chrono::nanoseconds(1000), 10};
  Pause pause;
  auto r = chip.get_avg_adc_reading(transfer, &pause);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), 7);
  EXPECT_EQ(calls, 3);
}

TEST(Numeric, SaturatingCasts) {
  EXPECT_EQ(saturating_cast<std::uint16_t>(-3.5f), 0);
  EXPECT_EQ(saturating_cast<std::uint16_t>(70000.0f), 65535);
  // 1299.99 gives 1299, so the cast truncates and does not round.
  EXPECT_EQ(saturating_cast<std::uint16_t>(1299.99f), 1299);
  EXPECT_EQ(saturating_cast<std::uint16_t>(std::nanf("")), 0);
  EXPECT_EQ(saturating_cast<std::int32_t>(-1e20), INT32_MIN);
  EXPECT_EQ(saturating_cast<std::int32_t>(1e20), INT32_MAX);
  EXPECT_EQ(saturating_cast<std::int32_t>(-2.9), -2);
  EXPECT_EQ(saturating_cast<std::uint64_t>(1e30f), UINT64_MAX);
}

}  // namespace
}  // namespace hal_drivers
