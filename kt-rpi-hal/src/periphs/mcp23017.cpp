/*
 * Drives single pins of an MCP23017 port expander over I2C. Its registers hold eight pins each, so
 * changing one pin means reading the byte, altering one bit and writing the byte back. The two
 * transfers are separate, so nothing else may change the same register between them.
 */
#include "rpi_hal/periphs/mcp23017.hpp"

#include <array>

namespace rpi_hal::periphs::mcp23017 {

pal::PortResult<std::uint8_t> MCP23017::read_register(pal::I2cPort& i2c, std::uint8_t address, std::uint8_t reg) {
  const std::array<std::uint8_t, 1> w{reg};
  std::array<std::uint8_t, 1> r{};
  if (auto s = i2c.write_read(address, w, r); !s) return std::unexpected(std::move(s.error()));
  return r[0];
}

pal::PortResult<> MCP23017::set_direction_bit(pal::I2cPort& i2c, std::uint8_t address, std::uint8_t iodir,
                                              std::uint8_t bit, bool input) {
  auto value = read_register(i2c, address, iodir);
  if (!value) return std::unexpected(std::move(value.error()));
  // A set direction bit makes the pin an input, a cleared one an output. For bit 4 the mask is
  // 0x10, and the other seven directions are written back as read.
  const auto mask = static_cast<std::uint8_t>(1u << bit);
  const std::array<std::uint8_t, 2> w{iodir, static_cast<std::uint8_t>(input ? (*value | mask) : (*value & ~mask))};
  return i2c.write(address, w);
}

pal::PortResult<> MCP23017::digital_write(pal::I2cPort& i2c, std::uint8_t address, std::uint8_t pin, bool level) {
  const bool port_b = pin > 7;
  // The latch holds the levels last driven, whereas the GPIO register reports the levels on the
  // pins, so taking the latch keeps the other outputs as set. A write to GPIO goes into the latch.
  // Pin 11 is on port B with 11 % 8 = 3, mask 0x08.
  auto latch = read_register(i2c, address, port_b ? OLATB : OLATA);
  if (!latch) return std::unexpected(std::move(latch.error()));
  const auto mask = static_cast<std::uint8_t>(1u << (pin % 8));
  const std::array<std::uint8_t, 2> w{port_b ? GPIOB : GPIOA,
                                      static_cast<std::uint8_t>(level ? (*latch | mask) : (*latch & ~mask))};
  return i2c.write(address, w);
}

}  // namespace rpi_hal::periphs::mcp23017
