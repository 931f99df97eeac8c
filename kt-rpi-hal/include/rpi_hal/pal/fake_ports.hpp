// The recording stand-in for the Pi's ports, for tests: every open, pin write, pause,
// SPI transfer, I2C transaction and UART write is appended to one log in call order,
// the I2C bus carries a register model of the MCP23017 expander at 0x20, SPI chip
// selects answer with scripted bytes and UARTs replay scripted input.
//
// Log lines: "gpio open", "gpio 18 low", "pause 100000us",
// "uart open /dev/ttyAMA1 9600 none 8 1", "spi open 6.2 1000000Hz mode 1",
// "i2c open 6", "i2c 0x20 write 00 ff", "i2c 0x20 write 12 read 1",
// "spi 6.3 transfer 30 00", "uart /dev/ttyAMA1 write 54 0a 0d".
// `fail_at(n)` makes the n-th logged call (1-based) fail with its kind's error; it is
// still logged. Single-threaded, like the hub.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rpi_hal/pal/ports.hpp"

namespace rpi_hal::pal {

// The MCP23017 in its power-on bank-0 layout: IODIRA 0x00, IODIRB 0x01, GPIOA 0x12,
// GPIOB 0x13, OLATA 0x14, OLATB 0x15; a write is the register address followed by data
// for it and the next registers; a read continues from the last address written.
class Mcp23017Model {
 public:
  static constexpr std::size_t kRegisters = 0x16;
  Mcp23017Model();
  void write(std::span<const std::uint8_t> bytes);
  void read(std::span<std::uint8_t> into);
  std::uint8_t reg(std::uint8_t address) const { return regs_[address]; }
  // What the outside world drives on an input pin (0 to 15).
  void set_input(std::uint8_t pin, bool level);
  // The level of an output pin as the latch drives it.
  bool output(std::uint8_t pin) const;

 private:
  std::uint8_t value_of(std::uint8_t address) const;
  std::array<std::uint8_t, kRegisters> regs_{};
  std::uint16_t inputs_ = 0;
  std::uint8_t pointer_ = 0;
};

struct FakeUart {
  std::string path;
  UartLine line;
  bool open = true;
  std::deque<std::uint8_t> rx;   // bytes the next reads return
  std::vector<std::uint8_t> tx;  // everything written
  void feed(std::string_view text) { rx.insert(rx.end(), text.begin(), text.end()); }
  void feed(std::span<const std::uint8_t> bytes) { rx.insert(rx.end(), bytes.begin(), bytes.end()); }
};

class FakePortOpener final : public PortOpener {
 public:
  static constexpr std::uint8_t kExpanderAddress = 0x20;

  FakePortOpener();

  PortResult<std::unique_ptr<GpioPort>> open_gpio() override;
  PortResult<std::unique_ptr<UartPort>> open_uart(std::string_view path, const UartLine& line) override;
  PortResult<std::unique_ptr<SpiPort>> open_spi(std::uint8_t bus, std::uint8_t chip_select,
                                                const SpiSettings& settings) override;
  PortResult<std::unique_ptr<I2cPort>> open_i2c(std::uint8_t bus) override;
  void pause(std::chrono::microseconds duration) override;

  const std::vector<std::string>& log() const;
  void clear_log();
  void fail_at(std::size_t n);
  Mcp23017Model& expander();
  // The most recently opened UART on `path` (nullptr when never opened).
  FakeUart* uart(std::string_view path);
  // The bytes chip select `cs` answers every transfer with (cut or zero-padded).
  void set_spi_reply(std::uint8_t chip_select, std::vector<std::uint8_t> reply);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace rpi_hal::pal
