// The error of the Pi peripheral-access library as the PAL sees it.
//
// The access library itself is outside this component; its errors are carried as their
// display text, which is all the PAL ever does with them (it reports, never inspects).
#pragma once

#include <string>

#include "kit/enum.hpp"

namespace rpi_hal::pal::error {

struct Error : kit::Enum<kit::Case<"Spi", std::string>, kit::Case<"Uart", std::string>,
                         kit::Case<"I2c", std::string>, kit::Case<"Gpio", std::string>,
                         kit::Case<"MCP23017">> {
  using Enum::Enum;
  // "Spi error: {e}", "Uart error: {e}", "I2c error: {e}", "Gpio error: {e}", "MCP23017".
  std::string to_string() const;
};

}  // namespace rpi_hal::pal::error
