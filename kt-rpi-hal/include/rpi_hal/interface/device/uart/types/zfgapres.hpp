// The SciLog pressure monitor driver (three transducers): like the balance, it only
// listens; the status carries the three pressures in psi while the reading is fresh.
#pragma once

#include "hal_drivers/pressure/scilog.hpp"
#include "rpi_hal/interface/device/uart.hpp"

namespace rpi_hal::interface::device::uart::types::zfgapres {

class Device final : public UartDevice {
 public:
  MessagesResult handle_command(UartDeviceObj& obj, kt_protocol::Data& frame, ParsedMarkers& markers) override;
  std::expected<void, error::Error> update(std::deque<UartTransmitMessage>& inbox) override;
  std::expected<kt_protocol::Data, kt_protocol::Error> to_status_data(std::uint8_t device_id,
                                                                      std::uint64_t now_ms) override;
  std::expected<kt_protocol::Data, kt_protocol::Error> to_set_config_data(const UartDeviceObj& obj) override;
  Type as_type() const override { return Type::Zfgapres; }
  std::string debug() const override;

 private:
  FreshReading<hal_drivers::pressure::transducer::scilog::Response, kFreshForMs> reading_;
  hal_drivers::pressure::transducer::scilog::Parser parser_;
};

}  // namespace rpi_hal::interface::device::uart::types::zfgapres
