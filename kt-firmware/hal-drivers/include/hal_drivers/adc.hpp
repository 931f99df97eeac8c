// The analogue converters of the MIO channels: the MCP3201 12-bit ADC and the MCP492x
// 12-bit DAC, as their SPI byte formats. The transfer itself is the caller's: the drivers
// take a callable that runs one full-duplex transfer, so this layer knows no port type.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>

namespace hal_drivers::adc {

// The reading in the two bytes clocked out of an MCP3201: 0 to 4095.
constexpr std::uint16_t mcp3201_value(std::array<std::uint8_t, 2> rx) {
  return static_cast<std::uint16_t>(((rx[0] & 0x1F) << 7) | (rx[1] >> 1));
}

// The two bytes that set an MCP492x's channel A (unbuffered, gain 1, output on) to the
// low 12 bits of `value`.
constexpr std::array<std::uint8_t, 2> mcp492x_bytes(std::uint16_t value) {
  return {static_cast<std::uint8_t>(0x30 | ((value >> 8) & 0x0F)), static_cast<std::uint8_t>(value & 0xFF)};
}

struct MCP3201 {
  std::optional<std::chrono::nanoseconds> interval;  // pause after each sample
  std::uint16_t averaging = 1;                       // samples per reading; 0 counts as 1

  // `transfer(tx, rx)` runs one 2-byte transfer and returns std::expected<void, E>;
  // `pause(std::chrono::microseconds)` waits. With an interval and a pause, averages
  // `averaging` samples pausing the interval (whole microseconds) after each; otherwise
  // takes one sample. The first failed transfer is returned.
  template <class Transfer, class Pause>
  auto get_avg_adc_reading(Transfer&& transfer, Pause* pause) const
      -> std::expected<std::uint16_t, typename std::invoke_result_t<Transfer, const std::array<std::uint8_t, 2>&,
                                                                     std::array<std::uint8_t, 2>&>::error_type> {
    const std::array<std::uint8_t, 2> tx{0, 0};
    std::array<std::uint8_t, 2> rx{};
    if (!interval || pause == nullptr) {
      if (auto r = transfer(tx, rx); !r) return std::unexpected(r.error());
      return mcp3201_value(rx);
    }
    const std::uint32_t count = averaging == 0 ? 1 : averaging;
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (auto r = transfer(tx, rx); !r) return std::unexpected(r.error());
      sum += mcp3201_value(rx);
      (*pause)(std::chrono::duration_cast<std::chrono::microseconds>(*interval));
    }
    return static_cast<std::uint16_t>(sum / count);
  }
};

}  // namespace hal_drivers::adc
