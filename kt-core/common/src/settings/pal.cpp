/*
 * Converts PAL device entries between their settings form and the CreateDeviceMessage form, and
 * reads and writes the device map keyed by peripheral name. One direction builds a message from a
 * stored entry and its peripheral, the other turns a message back into an entry that is stored
 * under the message's peripheral. Each direction branches on UART against MIO, because the two
 * carry different settings and config records.
 */
#include "common/system/pal.hpp"

#include <utility>

#include "kit/log.hpp"
#include "rpi_hal/interface/config.hpp"
#include "rpi_hal/interface/options/uart.hpp"

namespace common::system {
namespace {

namespace config = rpi_hal::interface::config;
using rpi_hal::interface::messages::CreateDeviceMessage;

// A value that does not have the record's shape counts as not given.
template <class T>
std::optional<T> read_as(const std::optional<kit::Value>& value) {
  // Absent and misshapen values both end as nullopt; a caller that must tell them apart has to
  // look at the source value as well.
  if (!value) return std::nullopt;
  auto read = kit::from_value<T>(*value);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

std::expected<CreateDeviceMessage, error::Error> PalDeviceData::try_into() const {
  CreateDeviceMessage message;
  message.device_id = rpi_hal::interface::messages::kNoDeviceId;
  message.name = device.name;
  if (periph.is_uart()) {
    // A UART entry cannot be built without a type, while the MIO branch below never looks at it.
    if (!device.type) return std::unexpected(rpi_hal::error::invalid_periph(""));
    config::UartConfig uart;
    uart.type = *device.type;
    uart.settings = read_as<rpi_hal::interface::options::uart::UartOpenOptions>(device.settings);
    // Warns only if settings were given but could not be read; absent settings are normal.
    if (device.settings && !uart.settings)
      kit::log::warn("common::system", "pal.devices.{}: settings are not UART options; the port keeps its options",
                     periph.name());
    // Passed on as stored, whereas the MIO branch parses its config into a record and takes a
    // default one if that fails.
    uart.config = device.config;
    uart.periph = periph.uart_index();
    message.config = kit::Case<"UartConfig", config::UartConfig>{std::move(uart)};
    return message;
  }
  config::MioConfig mio;
  // Timing as read (absent keys stay unset: the defaults are not merged in), or the
  // channel defaults when there is none to read.
  mio.settings = read_as<config::MioSettings>(device.settings).value_or(config::MioSettings::channel_defaults());
  mio.config = read_as<rpi_hal::masterflex::config::MioConfig>(device.config).value_or(
      rpi_hal::masterflex::config::MioConfig{});
  mio.periph = periph.mio_channel();
  message.config = kit::Case<"MioConfig", config::MioConfig>{std::move(mio)};
  return message;
}

std::expected<PalDevice, error::Error> PalDevice::try_from(const CreateDeviceMessage& m) {
  PalDevice entry;
  entry.name = m.name;
  if (const auto* uart = m.uart()) {
    entry.type = uart->type;
    if (uart->settings) entry.settings = kit::to_value(*uart->settings);
    entry.config = uart->config;
    return entry;
  }
  // Relies on a message that is not UART being MIO, as the pointer is used unchecked. The entry's
  // type stays unset here.
  const auto* mio = m.mio();
  entry.settings = kit::to_value(mio->settings);
  entry.config = kit::to_value(mio->config);
  return entry;
}

std::expected<void, error::Error> Pal::set_pal_device(const CreateDeviceMessage& m) {
  auto entry = PalDevice::try_from(m);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Without a devices map nothing is stored and the call still succeeds.
  if (!devices) return {};
  const rpi_hal::PeriphIndex periph = m.periph();
  // An existing entry keeps its stored settings, even unset ones; the message replaces only name,
  // type and config.
  if (auto old = devices->find(periph); old != devices->end()) entry->settings = old->second.settings;
  (*devices)[periph] = std::move(*entry);
  return {};
}

}  // namespace common::system

namespace kit {

Status Codec<common::system::PalDevices>::read(const Value& v, common::system::PalDevices& out) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  // Cleared first, so after a failure the map holds just the entries read before the bad one.
  out.clear();
  for (const auto& [key, item] : v.as_object()) {
    auto periph = rpi_hal::PeriphIndex::from_name(key);
    if (!periph) return std::unexpected(custom(periph.error().to_string()));
    common::system::PalDevice device;
    if (auto s = Codec<common::system::PalDevice>::read(item, device); !s) {
      // Prefixes the device key so the error names its full place: a fault at "name" under key K
      // becomes "K.name", and one with no path becomes "K".
      s.error().path = s.error().path.empty() ? key : key + "." + s.error().path;
      return s;
    }
    // If two keys resolve to the same peripheral, the later one wins.
    out.insert_or_assign(*periph, std::move(device));
  }
  return {};
}

Value Codec<common::system::PalDevices>::write(const common::system::PalDevices& devices) {
  Object o;
  o.reserve(devices.size());
  // Output follows the map's own iteration order, not the order of the document it was read from.
  for (const auto& [periph, device] : devices)
    o.emplace_back(std::string(periph.name()), Codec<common::system::PalDevice>::write(device));
  return Value(std::move(o));
}

void Codec<common::system::PalDevices>::debug(std::string& out, const common::system::PalDevices& devices) {
  out += '{';
  bool first = true;
  for (const auto& [periph, device] : devices) {
    if (!first) out += ", ";
    first = false;
    Codec<rpi_hal::PeriphIndex>::debug(out, periph);
    out += ": ";
    Codec<common::system::PalDevice>::debug(out, device);
  }
  out += '}';
}

}  // namespace kit
