/*
 * Ties the board's MIO channels and UART slots to the drivers of the devices attached to them.
 * create() brings the hardware up and has to come first, since the other methods use pal_ without
 * checking it. create_device() then binds a driver to a device id and a slot. For UART devices,
 * boot(), handle_command() and estop() just fill the slot's queues, while events() exchanges bytes
 * with the port and lets the driver parse what came in. generate_status_messages() drains the
 * queued replies and adds the current status.
 */
#include "rpi_hal/kt_pal.hpp"

#include <utility>

#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "rpi_hal/pal/bring_up.hpp"
#include "rpi_hal/pal/clock.hpp"
#include "rpi_hal/periphs/uart_mode.hpp"

namespace rpi_hal::kt_pal {
namespace {

constexpr const char* kTarget = "rpi_hal::kt_pal";

using interface::device::mio::MioDevice;
using interface::device::uart::Messages;
using interface::device::uart::UartDeviceObj;

// Shows sizes instead of the bytes themselves: two messages give two entries split by a comma, and
// none gives [].
std::string debug_messages(const Messages& messages) {
  std::string out = "[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ", ";
    const auto bytes = messages[i].transmitted_bytes();
    out += "UartTransmitMessage { transmitted: " + std::to_string(bytes.size()) +
           " bytes, response_expected: " + (messages[i].response_expected ? "true" : "false") +
           ", response_size: " + std::to_string(messages[i].response_size) + " }";
  }
  return out + "]";
}

std::string_view state_name(periphs::uart::UartTxState s) {
  switch (s) {
    case periphs::uart::UartTxState::Idle: return "Idle";
    case periphs::uart::UartTxState::Transmit: return "Transmit";
    case periphs::uart::UartTxState::WaitingForResponse: return "WaitingForResponse";
  }
  // Reached when the value matches no enumerator above; leaving out a default label lets the
  // compiler warn if a new state has no case.
  return "Idle";
}

}  // namespace

// Just the addresses of the clocks are kept, so both must outlive the hub; the port opener is
// shared and held as long as the hub lives.
KtPal::KtPal(std::shared_ptr<pal::PortOpener> ports, const kit::time::Clock& clock, const kit::time::Clock& steady)
    : ports_(std::move(ports)), clock_(&clock), steady_(&steady) {}

std::expected<std::unique_ptr<KtPal>, error::Error> KtPal::create(std::shared_ptr<pal::PortOpener> ports,
                                                                  const kit::time::Clock& clock,
                                                                  const kit::time::Clock& steady) {
  // The hub is built first because bring_up() works on its ports_ and mio_. If that fails, the
  // unique_ptr frees the hub and no caller sees one with an empty pal_.
  std::unique_ptr<KtPal> hub(new KtPal(std::move(ports), clock, steady));
  auto pal = pal::bring_up(*hub->ports_, hub->mio_);
  if (!pal) return std::unexpected(std::move(pal.error()));
  hub->pal_.emplace(std::move(*pal));
  return hub;
}

std::uint64_t KtPal::now_ms() const { return pal::now_ms(*clock_); }

std::uint64_t KtPal::steady_ms() const {
  const kit::time::Millis ms = steady_->now_ms();
  // A negative time becomes 0, since casting -1 to unsigned would give a time near 2^64.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The pointer leads into the map's own entry, so it dangles once remove_for() erases that device.
// Null means the id is not a MIO device.
MioDevice* KtPal::mio_device(std::uint8_t id) {
  const auto it = mio_devices_.find(id);
  return it == mio_devices_.end() ? nullptr : &it->second;
}

// Keeps two rules for the create methods: a device id exists once across both maps, and a slot has
// one device. Creating id 5 on a UART slot held by id 7, while id 5 still sits on mio0, removes
// both old entries.
void KtPal::remove_for(std::uint8_t id, PeriphIndex slot) {
  std::erase_if(mio_devices_, [&](const auto& entry) {
    return entry.first == id || PeriphIndex::mio(entry.second.to_mio_peripheral()) == slot;
  });
  auto& uarts = uart_devices_.uart_devices();
  std::erase_if(uarts, [&](const auto& entry) {
    // Matching either id or slot is enough, so moving a device to another slot also resets the
    // queues of the slot it leaves.
    if (entry.first != id && entry.second->periph() != slot) return false;
    // The slot's queues hold the old driver's requests and replies: they go with it.
    const UartIndex u = entry.second->to_uart_peripheral();
    uarts_[static_cast<std::size_t>(u)] = periphs::uart::Periph(u);
    return true;
  });
}

std::expected<void, error::Error> KtPal::create_device(const CreateDeviceMessage& message) {
  // create_mio() relies on mio() being set whenever uart() is null.
  if (message.uart() != nullptr) return create_uart(message);
  return create_mio(message);
}

std::expected<void, error::Error> KtPal::create_uart(const CreateDeviceMessage& message) {
  const auto& config = *message.uart();
  // Driver, configuration and its reply first: a request that fails here replaces nothing.
  auto device = interface::device::uart::create_uart_device(message);
  if (!device) return std::unexpected(std::move(device.error()));
  // Removal has to come before adding: it matches by id and slot, so run afterwards it would erase
  // the new driver too.
  remove_for(message.device_id, PeriphIndex::uart(config.periph));
  uart_devices_.add_uart_device(message.device_id, std::move(*device));
  // Settings are optional at two levels: without them the line is not modified, and without a mode
  // the expander is not written.
  if (!config.settings) return {};
  if (auto r = pal_->modify_uart(config.periph, *config.settings); !r) return r;
  if (!config.settings->mode) return {};
  return periphs::uart::UartPeriphs::modify_mcp23017(*pal_, config.periph, *config.settings->mode);
}

std::expected<void, error::Error> KtPal::create_mio(const CreateDeviceMessage& message) {
  const auto& config = *message.mio();
  // The number indexes mio_.channels below, so 0 to 2 pass and 3 is refused before anything is
  // changed.
  if (config.periph > 2) return std::unexpected(error::invalid_periph("mio" + std::to_string(config.periph)));
  const PeriphIndex slot = PeriphIndex::mio(config.periph);
  auto device = MioDevice::new_from_config(message.device_id, message.name, slot, config.config);
  auto reply = device.to_set_config_data();
  if (!reply) return std::unexpected(error::protocol(std::move(reply.error())));
  // The configuration reply waits in the device's queue and leaves just ahead of its first status
  // frame.
  device.replies().push_back(std::move(*reply));
  if (config.settings.rx_averaging_samples)
    periphs::mio::set_averaging(mio_.channels[config.periph], *config.settings.rx_averaging_samples);
  // The reply has been encoded by now, so a request that fails to encode leaves the old device in
  // place.
  remove_for(message.device_id, slot);
  mio_devices_.insert_or_assign(message.device_id, std::move(device));
  return {};
}

// Queues each driver's start-up messages as one group. Nothing is written to the port here; that
// happens when events() runs the slot's pass.
std::expected<void, error::Error> KtPal::boot() {
  const std::uint64_t now = now_ms();
  for (auto& [id, device] : uart_devices_.uart_devices()) {
    auto& slot = uart_slot(device->to_uart_peripheral());
    kit::log::trace(kTarget, "booting {}: {}, {}", device->periph().name(), state_name(slot.state()), now);
    auto messages = device->driver().boot(now);
    if (!messages) return std::unexpected(std::move(messages.error()));
    // Success may carry no list or an empty one; both mean there is nothing to queue.
    if (!*messages || (*messages)->empty()) continue;
    kit::log::debug(kTarget, "booting messages: {}", debug_messages(**messages));
    slot.enqueue_group(std::move(**messages));
  }
  return {};
}

// Runs one tick: due MIO channels are sampled first, then each UART slot queues its polls,
// exchanges bytes and parses, in that order. The wall time is read once, so all devices of a tick
// share it.
std::expected<void, error::Error> KtPal::events(std::int64_t tick_ms) {
  const std::uint64_t now = now_ms();
  for (auto& [id, device] : mio_devices_) {
    if (!device.event_due(tick_ms)) continue;
    auto& channel = mio_.channels[device.to_mio_peripheral()];
    auto reading = channel.events(*pal_, now, steady_ms());
    if (!reading) return std::unexpected(std::move(reading.error()));
    if (*reading) device.apply_reading(**reading);
    kit::log::trace(kTarget, "event tick for mio{}: {}", device.to_mio_peripheral(), now);
    // Reached even if the channel had no reading to give; after an error the device stays
    // unmarked.
    device.mark_event(tick_ms);
  }
  for (auto& [id, device] : uart_devices_.uart_devices()) {
    const UartIndex u = device->to_uart_peripheral();
    auto& slot = uart_slot(u);
    kit::log::trace(kTarget, "event tick for {}: {}, {}", device->periph().name(), state_name(slot.state()), now);
    auto& driver = device->driver();
    auto polls = driver.generate_low_priority_messages(now);
    if (!polls) return std::unexpected(std::move(polls.error()));
    if (*polls && !(*polls)->empty()) {
      kit::log::trace(kTarget, "enqueuing {}: {}, {}", device->periph().name(), debug_messages(**polls), now);
      slot.enqueue_low_priority(std::move(**polls), driver.lo_pri_queue_capacity());
    }
    // pass() must run before update(): it is handed the inbox that update() then parses, so a
    // reply completed in this tick reaches the driver without waiting for the next.
    if (auto r = slot.pass(pal_->uart(u), now, device->inbox()); !r) return r;
    if (auto r = driver.update(device->inbox()); !r) return r;
  }
  return {};
}

// Routes one frame to the device with this id. The result holds a create message when handling
// changed the configuration, so it carries the device's new settings back to the caller. An
// unknown id gives an empty result, not an error.
std::expected<std::optional<CreateDeviceMessage>, error::Error> KtPal::handle_command(const kt_protocol::Data& data,
                                                                                     std::uint8_t device_id) {
  using Result = std::optional<CreateDeviceMessage>;
  kt_protocol::Data frame = data;  // the payload is decoded in place
  if (auto* device = mio_device(device_id)) {
    auto markers = interface::device::uart::parse_buffer(frame);
    if (!markers) return std::unexpected(std::move(markers.error()));
    auto instruction = device->handle_command(frame, *markers);
    if (!instruction) return std::unexpected(std::move(instruction.error()));
    kit::log::debug(kTarget, "mio{} instruction: {}", device->to_mio_peripheral(), *instruction ? "some" : "none");
    if (*instruction) {
      auto& channel = mio_.channels[device->to_mio_peripheral()];
      // A MIO instruction is applied to its channel within this call, whereas the UART branch
      // below queues its messages for events().
      if (auto r = channel.handle_message(*pal_, **instruction, steady_ms()); !r) return std::unexpected(std::move(r.error()));
    }
    if (markers->config_updated) return Result{device->to_create_message()};
    return Result{};
  }
  if (auto* device = uart_devices_.find(device_id)) {
    auto markers = interface::device::uart::parse_buffer(frame);
    if (!markers) return std::unexpected(std::move(markers.error()));
    auto messages = device->driver().handle_command(*device, frame, *markers);
    if (!messages) return std::unexpected(std::move(messages.error()));
    if (*messages && !(*messages)->empty()) {
      kit::log::debug(kTarget, "{} command: {}", device->periph().name(), debug_messages(**messages));
      uart_slot(device->to_uart_peripheral()).enqueue_group(std::move(**messages));
    }
    // Tested after the handler has run, because the driver gets the markers by reference and can
    // change them.
    if (markers->config_updated) return Result{device->to_create_message()};
    return Result{};
  }
  return Result{};
}

// MIO channels are stopped directly in this call; UART devices get stop messages queued, which go
// out through events().
std::expected<void, error::Error> KtPal::estop() {
  const std::uint64_t now = now_ms();
  for (auto& [id, device] : mio_devices_) {
    kit::log::debug(kTarget, "estopping mio{}: {}", device.to_mio_peripheral(), now);
    if (auto r = mio_.channels[device.to_mio_peripheral()].estop(*pal_); !r) return r;
  }
  for (auto& [id, device] : uart_devices_.uart_devices()) {
    auto messages = device->driver().handle_estop();
    if (!messages) return std::unexpected(std::move(messages.error()));
    // Just a missing list is skipped. An empty one still reaches replace_groups(), unlike in
    // boot() and handle_command(), which drop it.
    if (!*messages) continue;
    kit::log::debug(kTarget, "estop enqueuing {}: {}, {}", device->periph().name(), debug_messages(**messages), now);
    uart_slot(device->to_uart_peripheral()).replace_groups(std::move(**messages));
  }
  return {};
}

// Collects frames from the devices whose status is due, each paired with its device id. Queued
// replies go ahead of the status, so a reply to a command can wait for the device's next status.
std::expected<std::vector<StatusFrame>, error::Error> KtPal::generate_status_messages(std::int64_t tick_ms) {
  const std::uint64_t now = now_ms();
  std::vector<StatusFrame> out;
  for (auto& [id, device] : mio_devices_) {
    if (!device.status_due(tick_ms)) continue;
    auto& replies = device.replies();
    while (!replies.empty()) {
      out.emplace_back(std::move(replies.front()), id);
      replies.pop_front();
    }
    auto status = device.to_status_data();
    if (!status) return std::unexpected(error::protocol(std::move(status.error())));
    out.emplace_back(std::move(*status), id);
    device.mark_status(tick_ms);
  }
  for (auto& [id, device] : uart_devices_.uart_devices()) {
    auto& last = device->last_status();
    // A device that has not reported yet is due at once. The test is strict: with a last status at
    // 1000 and an interval of, say, 500, tick 1500 is skipped and 1501 reports.
    if (last && *last + static_cast<std::int64_t>(UartDeviceObj::kStatusIntervalMs) >= tick_ms) continue;
    auto& replies = device->replies();
    while (!replies.empty()) {
      out.emplace_back(std::move(replies.front()), id);
      replies.pop_front();
    }
    auto status = device->driver().to_status_data(id, now);
    if (!status) return std::unexpected(error::protocol(std::move(status.error())));
    out.emplace_back(std::move(*status), id);
    // last refers to the device's own field, so this assignment starts its next interval.
    last = tick_ms;
  }
  return out;
}

}  // namespace rpi_hal::kt_pal
