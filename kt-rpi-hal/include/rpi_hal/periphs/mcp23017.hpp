// The MCP23017 I2C GPIO expander in its power-on register layout (bank 0). Pins 0 to 7
// are port A, 8 to 15 port B. Every change is a read-modify-write of one register: the
// UART line-mode pins and the analogue channels share the expander and nothing else
// writes to it.
#pragma once

#include <cstdint>

#include "rpi_hal/pal/ports.hpp"

namespace rpi_hal::periphs::mcp23017 {

inline constexpr std::uint8_t IODIRA = 0x00, IODIRB = 0x01, GPIOA = 0x12, GPIOB = 0x13, OLATA = 0x14, OLATB = 0x15;

struct MCP23017 {
  // Writes the register address, reads one byte.
  static pal::PortResult<std::uint8_t> read_register(pal::I2cPort& i2c, std::uint8_t address, std::uint8_t reg);
  // Sets (input) or clears (output) one bit of a direction register.
  static pal::PortResult<> set_direction_bit(pal::I2cPort& i2c, std::uint8_t address, std::uint8_t iodir,
                                             std::uint8_t bit, bool input);
  // Reads the pin's output latch, changes its bit and writes the port's GPIO register.
  static pal::PortResult<> digital_write(pal::I2cPort& i2c, std::uint8_t address, std::uint8_t pin, bool level);
};

}  // namespace rpi_hal::periphs::mcp23017
