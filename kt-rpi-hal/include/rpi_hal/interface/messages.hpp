// The request to create one PAL device. Made from a `pal.devices` entry of settings.toml
// and made again from a live device when a command changed its configuration, so that
// the entry can be rewritten.
#pragma once

#include <cstdint>
#include <string>

#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "rpi_hal/interface/config.hpp"
#include "rpi_hal/periph.hpp"

namespace rpi_hal::interface::messages {

inline constexpr std::uint8_t kNoDeviceId = 255;

struct CreateDeviceConfig : kit::Enum<kit::Case<"UartConfig", config::UartConfig>,
                                      kit::Case<"MioConfig", config::MioConfig>> {
  using Enum::Enum;
};

struct CreateDeviceMessage {
  std::uint8_t device_id = kNoDeviceId;
  std::string name;
  CreateDeviceConfig config;

  const config::UartConfig* uart() const {
    const auto* c = config.get_if<kit::Case<"UartConfig", config::UartConfig>>();
    return c ? &c->value : nullptr;
  }
  const config::MioConfig* mio() const {
    const auto* c = config.get_if<kit::Case<"MioConfig", config::MioConfig>>();
    return c ? &c->value : nullptr;
  }
  // The slot the device lives on: the UART of a UART request, the channel of a MIO one.
  PeriphIndex periph() const {
    if (const auto* u = uart()) return PeriphIndex::uart(u->periph);
    return PeriphIndex::mio(mio()->periph);
  }

  friend bool operator==(const CreateDeviceMessage&, const CreateDeviceMessage&) = default;
  // Only the debug form is used ("CreateDeviceMessage { device_id: .., name: .., config: UartConfig(..) }").
  static constexpr auto kit_record() {
    return kit::record("CreateDeviceMessage", kit::field("device_id", &CreateDeviceMessage::device_id),
                       kit::field("name", &CreateDeviceMessage::name),
                       kit::field("config", &CreateDeviceMessage::config));
  }
};

}  // namespace rpi_hal::interface::messages
