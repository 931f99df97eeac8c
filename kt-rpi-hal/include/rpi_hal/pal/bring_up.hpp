// Bringing the Pi's peripherals up, in this order: the reset pulse and ADC defaults of
// the analogue channels, the four UARTs, SPI bus 6, I2C bus 6, every expander pin an
// input, then the analogue channels' and the UARTs' expander pins. The first failure
// ends it; what was opened is closed again.
#pragma once

#include <expected>

#include "rpi_hal/error.hpp"
#include "rpi_hal/pal/pal.hpp"
#include "rpi_hal/periphs/mio.hpp"

namespace rpi_hal::pal {

std::expected<Pal, rpi_hal::error::Error> bring_up(PortOpener& opener, periphs::mio::MioPeriphs& mio);

}  // namespace rpi_hal::pal
