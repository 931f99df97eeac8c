// The configuration half of a PAL create-device request: a UART device (driver type
// name, open options, driver configuration) or an analogue channel (timing, calibration).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kit/value.hpp"
#include "rpi_hal/interface/options/uart.hpp"
#include "rpi_hal/masterflex/config.hpp"
#include "rpi_hal/periph.hpp"

namespace rpi_hal::interface::config {

struct UartConfig {
  std::string type;  // driver type name: "ohaus", "zd4", "zfgapres" (checked at creation)
  std::optional<options::uart::UartOpenOptions> settings;
  std::optional<kit::Value> config;  // handed to the driver unchanged
  UartIndex periph = UartIndex::Two;

  friend bool operator==(const UartConfig&, const UartConfig&) = default;
  static constexpr auto kit_record() {
    return kit::record("UartConfig", kit::field("type", &UartConfig::type),
                       kit::field("settings", &UartConfig::settings), kit::field("config", &UartConfig::config),
                       kit::field("periph", &UartConfig::periph));
  }
};

// Timing of one analogue channel; every value optional (unset = null in JSON).
struct MioSettings {
  std::optional<std::uint16_t> event_interval_ms;
  std::optional<std::uint16_t> update_interval_ms;
  std::optional<std::uint16_t> rx_averaging_samples;

  // What a channel gets when its settings entry gives no usable timing.
  static MioSettings channel_defaults() { return {50, 100, 10}; }

  friend bool operator==(const MioSettings&, const MioSettings&) = default;
  static constexpr auto kit_record() {
    return kit::record("MioSettings", kit::field("event_interval_ms", &MioSettings::event_interval_ms),
                       kit::field("update_interval_ms", &MioSettings::update_interval_ms),
                       kit::field("rx_averaging_samples", &MioSettings::rx_averaging_samples));
  }
};

// The analogue-channel request (its debug name is MioConfig, like the calibration it holds).
struct MioConfig {
  MioSettings settings;
  masterflex::config::MioConfig config;
  std::uint8_t periph = 0;  // channel 0 to 2

  friend bool operator==(const MioConfig&, const MioConfig&) = default;
  static constexpr auto kit_record() {
    return kit::record("MioConfig", kit::field("settings", &MioConfig::settings),
                       kit::field("config", &MioConfig::config), kit::field("periph", &MioConfig::periph));
  }
};

}  // namespace rpi_hal::interface::config
