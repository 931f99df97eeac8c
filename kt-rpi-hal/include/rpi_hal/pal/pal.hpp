// The opened port set of the PAL: the four UARTs (uart2..uart5 on /dev/ttyAMA1..4), six
// chip selects of SPI bus 6, I2C bus 6 and the MCP23017 expander's address on it.
//
// The opener passed in must outlive the Pal: `modify_uart` reopens a port through it.
// Dropping the Pal closes every port.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "rpi_hal/error.hpp"
#include "rpi_hal/interface/options/uart.hpp"
#include "rpi_hal/pal/ports.hpp"
#include "rpi_hal/periph.hpp"

namespace rpi_hal::pal {

inline constexpr std::uint8_t kSpiBus = 6;
inline constexpr std::uint8_t kI2cBus = 6;
inline constexpr std::uint8_t kExpanderAddress = 0x20;
inline constexpr std::size_t kChipSelects = 6;

// The device file of a UART slot.
std::string_view uart_path(UartIndex uart);

struct PortOptions {
  std::array<std::optional<interface::options::uart::UartOpenOptions>, 4> uarts;
  std::array<SpiSettings, kChipSelects> spi;

  // What the hub opens the peripherals with: every UART 9600 8N1 (RS-232 "fast",
  // not applied at start), every chip select at 1 MHz, mode 1 on 0, 2, 4 and 0 on 1, 3, 5.
  static PortOptions defaults();
};

// Wraps a port failure as the layer's error.
inline rpi_hal::error::Error peripheral(error::Error e) {
  return kit::Case<"Peripheral", error::Error>{std::move(e)};
}

class Spi6Cs6 {
 public:
  // Opens chip selects 0 to 5 in order; on a failure the ones opened are closed again.
  static std::expected<Spi6Cs6, rpi_hal::error::Error> new_with_options(PortOpener& opener,
                                                                         const PortOptions& options);
  SpiPort& cs(std::size_t i) { return *cs_[i]; }

 private:
  std::array<std::unique_ptr<SpiPort>, kChipSelects> cs_;
};

class Pal {
 public:
  static std::expected<Pal, rpi_hal::error::Error> new_with_options(PortOpener& opener, const PortOptions& options);

  // Opens the port anew with `options` (absent fields: 115200 8N1) and only then closes
  // the old one; on failure the slot keeps its old port.
  std::expected<void, rpi_hal::error::Error> modify_uart(UartIndex uart,
                                                         const interface::options::uart::UartOpenOptions& options);

  UartPort& uart(UartIndex u) { return *uarts_[static_cast<std::size_t>(u)]; }
  SpiPort& spi(std::size_t chip_select) { return spi_.cs(chip_select); }
  I2cPort& i2c() { return *i2c_; }
  std::uint8_t expander_address() const { return kExpanderAddress; }
  PortOpener& opener() { return *opener_; }

 private:
  Pal(PortOpener& opener, std::array<std::unique_ptr<UartPort>, 4> uarts, Spi6Cs6 spi, std::unique_ptr<I2cPort> i2c)
      : opener_(&opener), uarts_(std::move(uarts)), spi_(std::move(spi)), i2c_(std::move(i2c)) {}

  PortOpener* opener_;
  std::array<std::unique_ptr<UartPort>, 4> uarts_;
  Spi6Cs6 spi_;
  std::unique_ptr<I2cPort> i2c_;
};

}  // namespace rpi_hal::pal
