/*
 * Sets the RS-232/RS-485 transceivers of the UARTs through expander pins. Each switchable UART has
 * a protocol pin and an option pin whose meaning depends on the protocol: fast mode for RS-232,
 * termination for RS-485. configure_mcp23017 makes the pins outputs and gives them a starting
 * level, after which modify_mcp23017 only changes levels.
 */
#include "rpi_hal/periphs/uart_mode.hpp"

#include <optional>
#include <utility>

#include "kit/serde.hpp"
#include "rpi_hal/periphs/mcp23017.hpp"

namespace rpi_hal::periphs::uart {
namespace {

using mcp23017::MCP23017;
using namespace interface::options::uart;

// Both pins are expander port A numbers below 8, so they double as bit numbers for IODIRA.
struct Pins {
  std::uint8_t protocol;
  std::uint8_t option;
};

std::optional<Pins> pins_of(UartIndex uart) {
  // Only these two UARTs have switchable transceivers; for the others the empty result decides
  // between doing nothing and refusing.
  if (uart == UartIndex::Two) return Pins{5, 6};
  if (uart == UartIndex::Three) return Pins{3, 4};
  return std::nullopt;
}

std::expected<void, error::Error> lift(pal::PortResult<> r) {
  if (!r) return std::unexpected(pal::peripheral(std::move(r.error())));
  return {};
}

}  // namespace

std::expected<void, error::Error> UartPeriphs::configure_mcp23017(pal::Pal& pal) {
  auto& i2c = pal.i2c();
  const auto addr = pal.expander_address();
  for (const UartIndex uart : {UartIndex::Two, UartIndex::Three, UartIndex::Four, UartIndex::Five}) {
    const auto pins = pins_of(uart);
    if (!pins) continue;
    if (auto r = lift(MCP23017::set_direction_bit(i2c, addr, mcp23017::IODIRA, pins->protocol, false)); !r) return r;
    // The starting state is protocol high and option low, the same levels that modify_mcp23017
    // writes for RS-485 without termination.
    if (auto r = lift(MCP23017::digital_write(i2c, addr, pins->protocol, true)); !r) return r;
    if (auto r = lift(MCP23017::set_direction_bit(i2c, addr, mcp23017::IODIRA, pins->option, false)); !r) return r;
    if (auto r = lift(MCP23017::digital_write(i2c, addr, pins->option, false)); !r) return r;
  }
  return {};
}

std::expected<void, error::Error> UartPeriphs::modify_mcp23017(pal::Pal& pal, UartIndex uart, const UartMode& mode) {
  const auto pins = pins_of(uart);
  bool protocol = false;
  bool option = false;
  if (const auto* rs232 = mode.get_if<kit::Case<"Rs232", Rs232Config>>()) {
    // A UART without pins accepts RS-232 as a no-op, whereas RS-485 on it is an error.
    if (!pins) return {};
    option = rs232->value.mode == Rs232Mode::Fast;
  } else {
    // The pointer is used unchecked because UartMode has just the two cases; a third would have to
    // be handled before this branch.
    const auto& rs485 = mode.get_if<kit::Case<"Rs485", Rs485Config>>()->value;
    if (!pins) return std::unexpected(error::custom(kit::debug(uart) + " is not RS485 capable."));
    protocol = true;
    // Termination left unset means off.
    option = rs485.termination_enabled.value_or(false);
  }
  auto& i2c = pal.i2c();
  if (auto r = lift(MCP23017::digital_write(i2c, pal.expander_address(), pins->protocol, protocol)); !r) return r;
  return lift(MCP23017::digital_write(i2c, pal.expander_address(), pins->option, option));
}

}  // namespace rpi_hal::periphs::uart
