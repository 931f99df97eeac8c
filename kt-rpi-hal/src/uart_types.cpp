/*
 * Looks up a UART device type by the exact name in its configuration and gives the name back, with
 * an unknown name reported as an invalid_periph error.
 */
#include "rpi_hal/interface/device/uart/types.hpp"

#include <string>

namespace rpi_hal::interface::device::uart::types {

std::expected<Type, error::Error> try_from(const config::UartConfig& config) {
  if (auto type = kit::enum_from_name<Type>(config.type)) return *type;
  return std::unexpected(error::invalid_periph(config.type));
}

std::string_view as_str(Type type) { return kit::enum_name(type); }

}  // namespace rpi_hal::interface::device::uart::types
