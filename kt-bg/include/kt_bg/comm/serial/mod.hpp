// The serial side of the background service: the communication manager (port discovery,
// one worker per candidate port) and the device worker (one serial line: discovery of the
// boards on it by a broadcast reset, id assignment, device frames in both directions,
// status polling, round trips, missing boards).
//
// Frames on the line are protocol v1 frames; boards end theirs with 00 0D 0A, the
// controller ends its own with 0A (codec.hpp). Device id 255 addresses every board of a
// line; commands 8 reset, 0 identification, 7 id assignment, 6 status, 10 e-stop.
//
// Threads: the manager and each worker run all their loops on a strand of their own (made
// from the executor they are awaited on, which may have many threads), so the loops of
// one worker share its state without locks. The manager and each worker own their state
// and are reached only through the bus and their inboxes. Every timing rule runs on the
// injected TimeSource.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kt_bg/comm/lab.hpp"
#include "kt_bg/comm/serial/port.hpp"
#include "kt_bg/time.hpp"
#include "kt_events/events.hpp"

namespace common::system {
struct SystemSettings;
}

namespace kt_bg::comm::serial {

// USB boards of this vendor are device boards.
inline constexpr std::uint16_t kBoardVendorId = 0x16C0;
// The Pi's own UART, served on a Raspberry Pi deployment whatever the listing says.
inline constexpr std::string_view kPiUart = "/dev/serial0";

// What the manager and its workers are given by the background service.
struct SerialContext {
  std::shared_ptr<PortOpener> ports;
  std::shared_ptr<PortEnumerator> enumerator;
  std::shared_ptr<LabDevices> lab;
  std::shared_ptr<TimeSource> time;
  std::shared_ptr<const common::system::SystemSettings> settings;  // read-only
  kt_events::events::Sender bus;  // the program's bus
  EventSender hal;                // DeviceHal's queue
};

// The production context: termios ports, the sysfs listing, the steady clock, and the
// lab list and settings of the application state.
SerialContext make_context(std::shared_ptr<kt_app_lib::AppStateInner> state, EventSender hal);

// A USB port of the board vendor whose name does not contain "/dev/tty.usbmodem".
bool might_be_device(const SerialPortInfo& port);

// One port's worker. Returns on Shutdown (from the bus or its inbox, silently), or after
// a failure (the port cannot be opened, a write or read fails): then it broadcasts
// MissingDevice for every board it knew and puts InterfaceError(Serial(id)) into the
// manager's inbox before it returns.
boost::asio::awaitable<void> run_worker(SerialContext context, std::size_t id, SerialPortInfo port,
                                        EventReceiver inbox, EventSender manager);

// Keeps exactly one worker per candidate port. A port stays taken, and its worker id
// reserved, until that worker has returned, however it was told to stop, so a rescan
// never starts a second worker on a port. On ResetLabDevices, when the workers forget
// their boards and discover them again, it empties the lab list once (lab_reset.hpp).
class DeviceCommManager {
 public:
  explicit DeviceCommManager(SerialContext context);
  ~DeviceCommManager();
  DeviceCommManager(const DeviceCommManager&) = delete;
  DeviceCommManager& operator=(const DeviceCommManager&) = delete;

  // The manager's task: lists the ports once a second and serves until Shutdown, which
  // it passes on to every worker. Call once.
  boost::asio::awaitable<void> run();

  // The manager's inbox, for its workers.
  EventSender inbox() const;

  // Inspection, while no handler of the manager runs (before or after its run, or in a
  // test between two runs of its io_context).
  bool port_is_active(const SerialPortInfo& port) const;
  std::optional<std::size_t> get_next_available_worker_id() const;
  // The ids of the workers in the map, ascending.
  std::vector<std::size_t> worker_ids() const;

 private:
  struct State;
  static boost::asio::awaitable<void> serve(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kt_bg::comm::serial
