// The one error of the Raspberry Pi peripheral layer (PAL).
//
// Variant order is part of the contract (debug text, and the umbrella error of `common`
// carries it unchanged as `RpiPal`). Display texts:
//   Peripheral     "Pi peripheral: " + the peripheral error's text
//   Mcp3201        "Mcp3201: {channel}"         Mcp492x  "Mcp492x: {channel}"
//   ProtocolError  "ProtocolError: {e:?}"       UartDevice "UartDevice: {e:?}"
//   InvalidPeriph  "InvalidPeriph: {text}"      Custom   "Custom: {text}"
//   NoneType       "NoneType"
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "kit/enum.hpp"
#include "kit/serde.hpp"
#include "hal_drivers/balance/ohaus.hpp"
#include "hal_drivers/motor_control/tmcm6214.hpp"
#include "hal_drivers/pressure/scilog.hpp"
#include "kt_protocol/error.hpp"
#include "rpi_hal/pal/error.hpp"

namespace rpi_hal::error {

// The ADC (MCP3201) and DAC (MCP492x) failures carry only the channel index 0 to 2:
// the SPI error behind them is deliberately dropped by the channel layer.
using Channel = std::uint8_t;

// Errors of the UART instrument drivers: an unknown driver type name, a rejected
// configuration, and each driver's own error.
struct UartDeviceError
    : kit::Enum<kit::Case<"InvalidType", std::string>, kit::Case<"InvalidConfig", std::string>,
                kit::Case<"Ohaus", hal_drivers::balance::ohaus::OhausError>,
                kit::Case<"Zd4", hal_drivers::motor_control::tmc::TmcError>,
                kit::Case<"Zfgapres", hal_drivers::pressure::transducer::scilog::SciLogError>> {
  using Enum::Enum;
};

struct Error
    : kit::Enum<kit::Case<"Peripheral", pal::error::Error>, kit::Case<"Mcp3201", Channel>,
                kit::Case<"Mcp492x", Channel>, kit::Case<"ProtocolError", kt_protocol::Error>,
                kit::Case<"UartDevice", UartDeviceError>, kit::Case<"InvalidPeriph", std::string>,
                kit::Case<"Custom", std::string>, kit::Case<"NoneType">> {
  using Enum::Enum;
  std::string to_string() const;
};

inline Error invalid_periph(std::string text) {
  return kit::Case<"InvalidPeriph", std::string>{std::move(text)};
}
inline Error uart_device(UartDeviceError e) { return kit::Case<"UartDevice", UartDeviceError>{std::move(e)}; }
inline Error protocol(kt_protocol::Error e) { return kit::Case<"ProtocolError", kt_protocol::Error>{std::move(e)}; }
inline Error custom(std::string text) { return kit::Case<"Custom", std::string>{std::move(text)}; }

}  // namespace rpi_hal::error
