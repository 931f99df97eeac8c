/*
 * Initialises the MIO ports, opens the PAL, then prepares the port expander: both direction
 * registers are set to all inputs before the MIO and UART code configure their pins, so no pin
 * goes on driving a level left from an earlier run.
 */
#include "rpi_hal/pal/bring_up.hpp"

#include <array>

#include "rpi_hal/periphs/mcp23017.hpp"
#include "rpi_hal/periphs/uart_mode.hpp"

namespace rpi_hal::pal {

std::expected<Pal, rpi_hal::error::Error> bring_up(PortOpener& opener, periphs::mio::MioPeriphs& mio) {
  if (auto r = mio.init(opener); !r) return std::unexpected(std::move(r.error()));
  auto pal = Pal::new_with_options(opener, PortOptions::defaults());
  if (!pal) return pal;
  for (const std::uint8_t iodir : {periphs::mcp23017::IODIRA, periphs::mcp23017::IODIRB}) {
    const std::array<std::uint8_t, 2> all_inputs{iodir, 0xFF};
    if (auto r = pal->i2c().write(pal->expander_address(), all_inputs); !r)
      return std::unexpected(peripheral(std::move(r.error())));
  }
  if (auto r = mio.configure_mcp23017(*pal); !r) return std::unexpected(std::move(r.error()));
  if (auto r = periphs::uart::UartPeriphs::configure_mcp23017(*pal); !r) return std::unexpected(std::move(r.error()));
  return pal;
}

}  // namespace rpi_hal::pal
