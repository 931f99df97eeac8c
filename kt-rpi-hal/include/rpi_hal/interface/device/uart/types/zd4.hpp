// The ZD4 six-channel pump module on a TMCM-6214 controller. Pump commands become TMCL
// command groups (each command a 9-byte request answered by 9 bytes within 50 ms); the
// motors' positions are polled one at a time (motor 0 after a 200 ms pause, the next
// ones 10 ms apart), and each channel's speed, position and direction come from the
// replies. A motor that was not commanded since its last poll and has not moved
// counts as stopped.
#pragma once

#include <array>

#include "hal_drivers/motor_control/tmcm6214.hpp"
#include "hal_drivers/pump/zdx.hpp"
#include "rpi_hal/interface/device/uart.hpp"

namespace rpi_hal::interface::device::uart::types::zd4 {

namespace tmc = hal_drivers::motor_control::tmc::tmcm6214;

struct PingPointer {
  std::uint8_t motor = 0;
  std::uint64_t last_poll_ms = 0;
};

class Device final : public UartDevice {
 public:
  static constexpr std::uint64_t kTimeoutMs = 50;
  static constexpr std::size_t kFrameSize = 9;

  Device() = default;

  MessagesResult handle_command(UartDeviceObj& obj, kt_protocol::Data& frame, ParsedMarkers& markers) override;
  MessagesResult boot(std::uint64_t now_ms) override;
  MessagesResult generate_low_priority_messages(std::uint64_t now_ms) override;
  std::expected<void, error::Error> update(std::deque<UartTransmitMessage>& inbox) override;
  MessagesResult handle_estop() override;
  std::expected<kt_protocol::Data, kt_protocol::Error> to_status_data(std::uint8_t device_id,
                                                                      std::uint64_t now_ms) override;
  std::expected<kt_protocol::Data, kt_protocol::Error> to_set_config_data(const UartDeviceObj& obj) override;
  Type as_type() const override { return Type::Zd4; }
  std::expected<void, error::Error> update_from_config_json(const std::optional<kit::Value>& json) override;
  kit::Value to_config_json() const override;
  std::string debug() const override;

  // Runs the message on the controller and wraps each command as a request.
  std::expected<Messages, error::Error> messages_to_uart_messages(const tmc::TmcMessage& message);

  const std::array<hal_drivers::pump::peristaltic::zdx::Zdx, 6>& zdx() const { return zdx_; }
  const tmc::TMCM6214& tmcm6214() const { return tmcm6214_; }

 private:
  std::expected<void, kt_protocol::Error> update_from_set_config_command(UartDeviceObj& obj, kt_protocol::Data& frame,
                                                                         const ParsedMarkers& markers);

  std::array<hal_drivers::pump::peristaltic::zdx::Zdx, 6> zdx_{};
  tmc::TMCM6214 tmcm6214_;
  PingPointer ping_pointer_;
};

}  // namespace rpi_hal::interface::device::uart::types::zd4
