// The PAL device hub: owns the Pi's peripherals and every device wired to them (up to
// four UART instruments, one per slot uart2..uart5, and up to three analogue pump
// channels mio0..mio2), and drives them from the PAL worker's one task.
//
// Contract:
// - Synchronous and single-owner: the PAL worker creates, feeds and polls it; it takes
//   no locks. Every peripheral call blocks for its transfer, none waits for a device.
// - Times: `tick_ms` arguments are the worker's monotonic tick instant in milliseconds
//   (due checks); UART timing uses wall-clock milliseconds from the injected clock;
//   the analogue channels' run delay and dose integration use the injected monotonic clock.
// - Every operation stops at its first error and returns it; what changed before the
//   error stays (devices created, queues filled, bytes written).
// - Devices are keyed by lab device id. Creating a device replaces the device that had
//   its id and the device that drove its slot, so a slot is never driven by two
//   devices; a replaced UART slot starts with empty queues.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kit/time.hpp"
#include "kt_protocol/data.hpp"
#include "rpi_hal/error.hpp"
#include "rpi_hal/interface/device/mio.hpp"
#include "rpi_hal/interface/device/uart.hpp"
#include "rpi_hal/interface/messages.hpp"
#include "rpi_hal/pal/pal.hpp"
#include "rpi_hal/pal/ports.hpp"
#include "rpi_hal/periphs/mio.hpp"
#include "rpi_hal/periphs/uart.hpp"

namespace rpi_hal::kt_pal {

using interface::messages::CreateDeviceMessage;
// One status batch entry: an encoded v1 frame and the device id it is from.
using StatusFrame = std::pair<kt_protocol::Data, std::uint8_t>;

class KtPal {
 public:
  // Brings the peripherals up through `ports` (reset pulse, UARTs, SPI, I2C, every
  // expander pin an input, then the channels' and UARTs' expander pins). The first
  // failure is returned and what was opened is closed again. `clock` (the wall clock)
  // and `steady` (a monotonic clock: analogue run delays and doses) must outlive the hub.
  static std::expected<std::unique_ptr<KtPal>, error::Error> create(
      std::shared_ptr<pal::PortOpener> ports, const kit::time::Clock& clock = kit::time::clock(),
      const kit::time::Clock& steady = kit::time::steady_clock());
  KtPal(const KtPal&) = delete;
  KtPal& operator=(const KtPal&) = delete;

  // A UART instrument (driver by type name, slot options applied after insertion) or an
  // analogue channel; its configuration reply is queued for the next status batch.
  std::expected<void, error::Error> create_device(const CreateDeviceMessage& message);
  // Queues each UART driver's boot messages as one command group.
  std::expected<void, error::Error> boot();
  // One scheduling pass: due analogue channels are sampled, then each UART device
  // polls, reads, runs its slot's transmit step and takes its finished exchanges.
  std::expected<void, error::Error> events(std::int64_t tick_ms);
  // A v1 frame for a device: the request to store in the settings when the command
  // changed the device's configuration. An unknown device id is ignored.
  std::expected<std::optional<CreateDeviceMessage>, error::Error> handle_command(const kt_protocol::Data& frame,
                                                                                std::uint8_t device_id);
  // Every channel off (run low, pending run cleared, DAC 0); every UART driver's e-stop
  // group replaces the slot's waiting groups (the group in progress finishes first).
  std::expected<void, error::Error> estop();
  // Analogue channels first, then UART devices; each due device's queued replies ahead
  // of its status frame.
  std::expected<std::vector<StatusFrame>, error::Error> generate_status_messages(std::int64_t tick_ms);

  bool has_devices() const { return !uart_devices_.uart_devices().empty() || !mio_devices_.empty(); }
  std::size_t uart_device_count() const { return uart_devices_.uart_devices().size(); }
  std::size_t mio_device_count() const { return mio_devices_.size(); }
  interface::device::uart::UartDeviceObj* uart_device(std::uint8_t id) { return uart_devices_.find(id); }
  interface::device::mio::MioDevice* mio_device(std::uint8_t id);
  periphs::uart::Periph& uart_slot(UartIndex uart) { return uarts_[static_cast<std::size_t>(uart)]; }

 private:
  KtPal(std::shared_ptr<pal::PortOpener> ports, const kit::time::Clock& clock, const kit::time::Clock& steady);

  std::uint64_t now_ms() const;
  std::uint64_t steady_ms() const;
  // Drops the devices that hold `id` or drive `slot`.
  void remove_for(std::uint8_t id, PeriphIndex slot);
  std::expected<void, error::Error> create_uart(const CreateDeviceMessage& message);
  std::expected<void, error::Error> create_mio(const CreateDeviceMessage& message);

  std::shared_ptr<pal::PortOpener> ports_;  // outlives pal_, which opens through it
  const kit::time::Clock* clock_;
  const kit::time::Clock* steady_;
  periphs::mio::MioPeriphs mio_;
  std::array<periphs::uart::Periph, 4> uarts_{periphs::uart::Periph(UartIndex::Two),
                                              periphs::uart::Periph(UartIndex::Three),
                                              periphs::uart::Periph(UartIndex::Four),
                                              periphs::uart::Periph(UartIndex::Five)};
  std::optional<pal::Pal> pal_;
  interface::device::uart::DeviceList uart_devices_;
  std::map<std::uint8_t, interface::device::mio::MioDevice> mio_devices_;
};

}  // namespace rpi_hal::kt_pal
