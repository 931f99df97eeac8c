// The optional `pal` section of settings.toml: the PAL worker's tick periods and the
// device attached to each Raspberry Pi peripheral, and the conversions between an entry
// and the PAL's create-device request.
//
// The conversions are pure. The application state turns every entry into a request at
// set-up; the PAL worker turns a live device's request back into an entry and rewrites
// the file (set_pal_device on a freshly read copy, then SystemSettings::write).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kit/value.hpp"
#include "rpi_hal/interface/messages.hpp"
#include "rpi_hal/periph.hpp"

namespace common::system {

// One entry of `pal.devices`. `settings` and `config` hold whatever the file gives; they
// are interpreted only by the conversion (UART: open options and driver configuration;
// analogue channel: timing and calibration).
struct PalDevice {
  std::string name;
  std::optional<std::string> type;  // UART driver type name; required for a UART slot
  std::optional<kit::Value> settings;
  std::optional<kit::Value> config;

  // The entry for a request: UART options / channel timing as `settings`, driver
  // configuration / calibration as `config`, unset record fields as JSON null.
  static std::expected<PalDevice, error::Error> try_from(const rpi_hal::interface::messages::CreateDeviceMessage& m);

  friend bool operator==(const PalDevice&, const PalDevice&) = default;
  static constexpr auto kit_record() {
    return kit::record("PalDevice", kit::field("name", &PalDevice::name), kit::field("type", &PalDevice::type),
                       kit::field("settings", &PalDevice::settings), kit::field("config", &PalDevice::config));
  }
};

// Keyed by peripheral; reading a key other than the seven slot names fails with
// "InvalidPeriph: <key>".
using PalDevices = std::map<rpi_hal::PeriphIndex, PalDevice>;

// An entry together with its slot: the input of the conversion into a request.
struct PalDeviceData {
  rpi_hal::PeriphIndex periph;
  PalDevice device;

  // A request with device id 255 (none assigned yet). A UART entry without `type`
  // fails with RpiPal(InvalidPeriph("")). Settings or config that do not read as the
  // slot's records never fail: no options (UART), default timing or calibration (MIO).
  std::expected<rpi_hal::interface::messages::CreateDeviceMessage, error::Error> try_into() const;
};

struct Pal {
  std::optional<std::uint64_t> event_interval_ms;   // unset: the worker uses 1 ms
  std::optional<std::uint64_t> status_interval_ms;  // unset: the worker uses 50 ms
  std::optional<PalDevices> devices;

  // Stores the entry for the request's slot. Without a `devices` map nothing changes
  // (the update never creates the map). A stored entry's `settings` are kept as they
  // were, because a live device does not know the options its port was opened with.
  std::expected<void, error::Error> set_pal_device(const rpi_hal::interface::messages::CreateDeviceMessage& m);

  friend bool operator==(const Pal&, const Pal&) = default;
  static constexpr auto kit_record() {
    return kit::record("Pal", kit::field("event_interval_ms", &Pal::event_interval_ms),
                       kit::field("status_interval_ms", &Pal::status_interval_ms),
                       kit::field("devices", &Pal::devices));
  }
};

}  // namespace common::system

template <>
struct kit::Codec<common::system::PalDevices> {
  static Status read(const Value& v, common::system::PalDevices& out);
  static Value write(const common::system::PalDevices& devices);
  static void debug(std::string& out, const common::system::PalDevices& devices);
};
