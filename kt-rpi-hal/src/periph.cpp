/*
 * Translates between peripheral names, the compact PeriphIndex code and UartIndex, and plugs
 * PeriphIndex into the kit codec for reading and debug output. One name table serves both
 * directions, so a name that was accepted is also the name given back. Lookups that fail return an
 * invalid_periph error carrying the offending text.
 */
#include "rpi_hal/periph.hpp"

#include <array>
#include <string>

namespace rpi_hal {
namespace {

// The position in this table is the stored code, so reordering or inserting names changes what
// existing codes mean: "uart2" is code 3.
constexpr std::array<std::string_view, 7> kNames{"mio0", "mio1", "mio2", "uart2", "uart3", "uart4", "uart5"};

}  // namespace

std::expected<PeriphIndex, error::Error> PeriphIndex::from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return PeriphIndex(static_cast<std::uint8_t>(i));
  return std::unexpected(error::invalid_periph(std::string(name)));
}

// A code past the table reads as "mio0" instead of indexing out of bounds.
std::string_view PeriphIndex::name() const { return kNames[code_ < kNames.size() ? code_ : 0]; }

std::expected<UartIndex, error::Error> to_uart_index(PeriphIndex periph) {
  if (periph.is_uart()) return periph.uart_index();
  return std::unexpected(error::invalid_periph(std::string(periph.name())));
}

std::expected<UartIndex, error::Error> uart_index_from_name(std::string_view name) {
  if (auto uart = kit::enum_from_name<UartIndex>(name)) return *uart;
  return std::unexpected(error::invalid_periph(std::string(name)));
}

}  // namespace rpi_hal

namespace kit {

Status Codec<rpi_hal::PeriphIndex>::read(const Value& v, rpi_hal::PeriphIndex& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a peripheral name"));
  auto periph = rpi_hal::PeriphIndex::from_name(v.as_string());
  // The lookup error is passed on as text, so a JSON reader sees the same "InvalidPeriph: ..."
  // message as a direct caller. The output is left untouched on failure.
  if (!periph) return std::unexpected(custom(periph.error().to_string()));
  out = *periph;
  return {};
}

void Codec<rpi_hal::PeriphIndex>::debug(std::string& out, rpi_hal::PeriphIndex p) {
  if (p.is_mio()) {
    out += "Mio(" + std::to_string(p.mio_channel()) + ")";
    return;
  }
  out += "Uart(";
  Codec<rpi_hal::UartIndex>::debug(out, p.uart_index());
  out += ')';
}

}  // namespace kit
