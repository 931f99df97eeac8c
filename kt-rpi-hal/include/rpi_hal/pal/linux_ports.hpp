// The Pi's ports through Linux: GPIO through the character device's v2 uAPI
// (/dev/gpiochip0), SPI through spidev (/dev/spidev<bus>.<cs>), I2C through i2c-dev
// (/dev/i2c-<bus>) and the UARTs through termios (raw, non-blocking).
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>

#include "rpi_hal/pal/ports.hpp"

namespace rpi_hal::pal {

class LinuxPortOpener final : public PortOpener {
 public:
  explicit LinuxPortOpener(std::string gpio_chip = "/dev/gpiochip0") : gpio_chip_(std::move(gpio_chip)) {}

  PortResult<std::unique_ptr<GpioPort>> open_gpio() override;
  PortResult<std::unique_ptr<UartPort>> open_uart(std::string_view path, const UartLine& line) override;
  PortResult<std::unique_ptr<SpiPort>> open_spi(std::uint8_t bus, std::uint8_t chip_select,
                                                const SpiSettings& settings) override;
  PortResult<std::unique_ptr<I2cPort>> open_i2c(std::uint8_t bus) override;
  void pause(std::chrono::microseconds duration) override;

 private:
  std::string gpio_chip_;
};

// A UART opened with termios, also usable on its own (tests open a pseudo-terminal).
PortResult<std::unique_ptr<UartPort>> open_termios_uart(std::string_view path, const UartLine& line);

// The termios speed of a baud rate (B9600 for 9600); none for a rate without one.
std::optional<speed_t> termios_speed(std::uint32_t baud);

}  // namespace rpi_hal::pal
