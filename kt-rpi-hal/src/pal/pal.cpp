/*
 * Opens the board's UART, SPI and I2C ports through a PortOpener and gathers them in one Pal.
 * Bring-up goes through the four UARTs, then the chip selects of one SPI bus, then one I2C bus,
 * and stops at the first port that fails, returning its error. The numeric value of UartIndex
 * links the parts: it is the loop counter, the key to the device path and the index into the port
 * array. A single UART can later be reopened with other line settings.
 */
#include "rpi_hal/pal/pal.hpp"

namespace rpi_hal::pal {

using interface::options::uart::Parity;
using interface::options::uart::Rs232Config;
using interface::options::uart::Rs232Mode;
using interface::options::uart::UartOpenOptions;

UartLine UartLine::from(const UartOpenOptions& o) {
  // Each unset option falls back on its own: with only baud 9600 given, the line is 9600, no
  // parity, 8 data bits, 1 stop bit. The mode is not part of the line and is dropped here.
  return {o.baud.value_or(115200), o.parity.value_or(Parity::None), o.data_bits.value_or(8), o.stop_bits.value_or(1)};
}

std::string_view uart_path(UartIndex uart) {
  switch (uart) {
    case UartIndex::Two: return "/dev/ttyAMA1";
    case UartIndex::Three: return "/dev/ttyAMA2";
    case UartIndex::Four: return "/dev/ttyAMA3";
    case UartIndex::Five: return "/dev/ttyAMA4";
  }
  return "/dev/ttyAMA1";
}

PortOptions PortOptions::defaults() {
  PortOptions o;
  UartOpenOptions uart{9600, Parity::None, 8, 1,
                       interface::options::uart::UartMode{kit::Case<"Rs232", Rs232Config>{Rs232Config{Rs232Mode::Fast}}}};
  o.uarts.fill(uart);
  for (std::size_t cs = 0; cs < kChipSelects; ++cs) o.spi[cs] = {1'000'000, static_cast<std::uint8_t>(cs % 2 == 0 ? 1 : 0)};
  return o;
}

std::expected<Spi6Cs6, rpi_hal::error::Error> Spi6Cs6::new_with_options(PortOpener& opener,
                                                                         const PortOptions& options) {
  Spi6Cs6 spi;
  for (std::size_t cs = 0; cs < kChipSelects; ++cs) {
    auto port = opener.open_spi(kSpiBus, static_cast<std::uint8_t>(cs), options.spi[cs]);
    if (!port) return std::unexpected(peripheral(std::move(port.error())));
    spi.cs_[cs] = std::move(*port);
  }
  return spi;
}

std::expected<Pal, rpi_hal::error::Error> Pal::new_with_options(PortOpener& opener, const PortOptions& options) {
  std::array<std::unique_ptr<UartPort>, 4> uarts;
  for (std::size_t i = 0; i < uarts.size(); ++i) {
    // A slot with no options opens at 115200 baud, not at the 9600 of PortOptions::defaults().
    const auto line = UartLine::from(options.uarts[i].value_or(UartOpenOptions{}));
    auto port = opener.open_uart(uart_path(static_cast<UartIndex>(i)), line);
    if (!port) return std::unexpected(peripheral(std::move(port.error())));
    uarts[i] = std::move(*port);
  }
  auto spi = Spi6Cs6::new_with_options(opener, options);
  if (!spi) return std::unexpected(std::move(spi.error()));
  auto i2c = opener.open_i2c(kI2cBus);
  if (!i2c) return std::unexpected(peripheral(std::move(i2c.error())));
  return Pal(opener, std::move(uarts), std::move(*spi), std::move(*i2c));
}

std::expected<void, rpi_hal::error::Error> Pal::modify_uart(UartIndex uart, const UartOpenOptions& options) {
  // The new port is opened while the old one is still held, so a failure leaves the slot with its
  // former port.
  auto port = opener_->open_uart(uart_path(uart), UartLine::from(options));
  if (!port) return std::unexpected(peripheral(std::move(port.error())));
  uarts_[static_cast<std::size_t>(uart)] = std::move(*port);
  return {};
}

}  // namespace rpi_hal::pal
