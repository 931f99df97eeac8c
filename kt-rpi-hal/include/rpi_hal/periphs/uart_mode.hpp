// The line mode of the UART slots. uart2 and uart3 have a dual RS-232/RS-485
// transceiver switched by two expander pins on port A (uart2: GPA5 protocol, GPA6
// option; uart3: GPA3 and GPA4); uart4 and uart5 are RS-232 only.
#pragma once

#include <expected>

#include "rpi_hal/error.hpp"
#include "rpi_hal/interface/options/uart.hpp"
#include "rpi_hal/pal/pal.hpp"

namespace rpi_hal::periphs::uart {

struct UartPeriphs {
  // Start-up: both switchable UARTs' pins become outputs, RS-485 without termination.
  static std::expected<void, error::Error> configure_mcp23017(pal::Pal& pal);
  // RS-232: protocol pin low, option pin high for "fast" (low for "slow" or none); a no-op
  // on uart4/uart5. RS-485: protocol pin high, option pin = termination; refused on
  // uart4/uart5 ("Four is not RS485 capable.").
  static std::expected<void, error::Error> modify_mcp23017(pal::Pal& pal, UartIndex uart,
                                                           const interface::options::uart::UartMode& mode);
};

}  // namespace rpi_hal::periphs::uart
