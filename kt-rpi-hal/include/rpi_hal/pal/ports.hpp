// The Pi's peripherals as narrow ports: GPIO output lines, SPI chip selects, the I2C
// bus and the UARTs, and the opener that hands them out.
//
// The real opener (`LinuxPortOpener`, linux_ports.hpp) reaches the kernel through
// the GPIO character device (v2 uAPI), spidev, i2c-dev and termios; the recording fake
// (`FakePortOpener`, fake_ports.hpp) keeps a log of every call and models the
// MCP23017 expander's registers. Everything is synchronous and single-owner: the PAL hub
// is the only caller, on one task. A failure is the peripheral error of its kind (Gpio,
// Spi, I2c, Uart) carrying the system's text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "rpi_hal/interface/options/uart.hpp"
#include "rpi_hal/pal/error.hpp"

namespace rpi_hal::pal {

template <class T = void>
using PortResult = std::expected<T, error::Error>;

// One GPIO chip. Each call requests the line as an output at `level` and releases it
// again (the bring-up pulses a line and lets go of it).
class GpioPort {
 public:
  virtual ~GpioPort() = default;
  virtual PortResult<> write_output(std::uint8_t pin, bool level) = 0;
};

// One chip select of an SPI bus: a full-duplex transfer of tx.size() bytes; `rx` must
// be as long as `tx`.
class SpiPort {
 public:
  virtual ~SpiPort() = default;
  virtual PortResult<> transfer(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx) = 0;
};

// One I2C bus. `write_read` is one combined transaction (write, repeated start, read).
class I2cPort {
 public:
  virtual ~I2cPort() = default;
  virtual PortResult<> write(std::uint8_t address, std::span<const std::uint8_t> bytes) = 0;
  virtual PortResult<> write_read(std::uint8_t address, std::span<const std::uint8_t> bytes,
                                  std::span<std::uint8_t> into) = 0;
};

// One UART. Neither call waits: `read` returns the bytes already received (0 when
// none), `write` queues the bytes with the driver.
class UartPort {
 public:
  virtual ~UartPort() = default;
  virtual PortResult<std::size_t> read(std::span<std::uint8_t> into) = 0;
  virtual PortResult<> write(std::span<const std::uint8_t> bytes) = 0;
};

// The line settings a UART is opened with (every field resolved).
struct UartLine {
  std::uint32_t baud = 115200;
  interface::options::uart::Parity parity = interface::options::uart::Parity::None;
  std::uint8_t data_bits = 8;
  std::uint8_t stop_bits = 1;

  // Absent fields take 115200 baud, no parity, 8 data bits, 1 stop bit.
  static UartLine from(const interface::options::uart::UartOpenOptions& options);
  friend bool operator==(const UartLine&, const UartLine&) = default;
};

struct SpiSettings {
  std::uint32_t clock_hz = 1'000'000;
  std::uint8_t mode = 0;  // SPI mode 0 to 3
  friend bool operator==(const SpiSettings&, const SpiSettings&) = default;
};

// Opens ports and pauses. The pause is part of the opener so that tests record it
// instead of waiting.
class PortOpener {
 public:
  virtual ~PortOpener() = default;
  virtual PortResult<std::unique_ptr<GpioPort>> open_gpio() = 0;
  virtual PortResult<std::unique_ptr<UartPort>> open_uart(std::string_view path, const UartLine& line) = 0;
  virtual PortResult<std::unique_ptr<SpiPort>> open_spi(std::uint8_t bus, std::uint8_t chip_select,
                                                        const SpiSettings& settings) = 0;
  virtual PortResult<std::unique_ptr<I2cPort>> open_i2c(std::uint8_t bus) = 0;
  virtual void pause(std::chrono::microseconds duration) = 0;
};

}  // namespace rpi_hal::pal
