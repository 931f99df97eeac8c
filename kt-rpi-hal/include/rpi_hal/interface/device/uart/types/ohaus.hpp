// The Ohaus balance driver: the balance prints its readings by itself; every chunk the
// hub reads reaches `update`, the parser assembles lines, and the last reading is the
// status while fresh (2000 ms). Tare (257) and zero (259) send "T" and "Z" lines.
#pragma once

#include "hal_drivers/balance/ohaus.hpp"
#include "rpi_hal/interface/device/uart.hpp"

namespace rpi_hal::interface::device::uart::types::ohaus {

class Device final : public UartDevice {
 public:
  MessagesResult handle_command(UartDeviceObj& obj, kt_protocol::Data& frame, ParsedMarkers& markers) override;
  std::expected<void, error::Error> update(std::deque<UartTransmitMessage>& inbox) override;
  std::expected<kt_protocol::Data, kt_protocol::Error> to_status_data(std::uint8_t device_id,
                                                                      std::uint64_t now_ms) override;
  std::expected<kt_protocol::Data, kt_protocol::Error> to_set_config_data(const UartDeviceObj& obj) override;
  Type as_type() const override { return Type::Ohaus; }
  std::string debug() const override;

  const FreshReading<hal_drivers::balance::ohaus::Response, kFreshForMs>& reading() const { return reading_; }

 private:
  FreshReading<hal_drivers::balance::ohaus::Response, kFreshForMs> reading_;
  hal_drivers::balance::ohaus::Parser parser_;
};

}  // namespace rpi_hal::interface::device::uart::types::ohaus
