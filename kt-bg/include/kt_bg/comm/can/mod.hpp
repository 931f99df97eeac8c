// The CAN side of the background service: the communication manager (node ids, network
// management, one worker per node, routing of device commands) and the device worker
// (one node over ISO-TP: identification, frames to DeviceHal, one-shot and repeated
// writes, heartbeat watch).
//
// CAN identifiers: network management on 0x000; id requests from nodes on 0x7E4 and
// replies on 0x7E5; for node n, frames from the node on 0x200|n, to the node on 0x180|n,
// heartbeats on 0x700|n. Nodes get ids 1 to 127 only, so that 0x180|n stays clear of
// every other node's 0x200|m and of the id-assignment ids.
//
// Threads: the manager and each worker run all their loops on a strand of their own (made
// from the executor they are awaited on, which may have many threads); each owns its state
// and is reached only through the bus and its inbox.
// Every timing rule runs on the injected TimeSource.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kt_bg/comm/can/error.hpp"
#include "kt_bg/comm/can/lab.hpp"
#include "kt_bg/comm/can/port.hpp"
#include "kt_bg/time.hpp"
#include "kt_events/events.hpp"
#include "kt_events/queue.hpp"

namespace kt_bg::comm::can {

using comm::EventPtr;
using comm::EventReceiver;
using comm::EventSender;
using comm::kManagerInbox;
using comm::kWorkerInbox;
inline constexpr std::uint8_t kMaxNodeId = 127;
inline constexpr auto kHeartbeatTimeout = std::chrono::seconds(10);

// What the manager and its workers are given by the background service.
struct CanContext {
  std::shared_ptr<CanPlatform> platform;
  std::shared_ptr<LabDevices> lab;
  std::shared_ptr<TimeSource> time;
  kt_events::events::Sender bus;  // the program's bus
  EventSender hal;                // DeviceHal's queue
  std::string interface;          // the `can.interface` setting
  bool default_record = false;    // the `devices.default_record` setting
};

// One node's worker, started by the manager. Ends on Shutdown from its queue, when the
// node's heartbeat has been silent for more than 10 s (after reporting MissingDevice to
// the manager's inbox and the bus), or at once when a socket cannot be set up.
boost::asio::awaitable<std::expected<void, error::Error>> run_worker(CanContext context, std::uint8_t node_id,
                                                                     EventReceiver inbox, EventSender manager);

class DeviceCommManager {
 public:
  explicit DeviceCommManager(CanContext context);
  ~DeviceCommManager();
  DeviceCommManager(const DeviceCommManager&) = delete;
  DeviceCommManager& operator=(const DeviceCommManager&) = delete;

  // The manager's task: subscribes to the bus, opens its four sockets, resets every node
  // and serves until Shutdown (success) or fails at the start when a socket cannot be
  // opened or filtered. Call once.
  boost::asio::awaitable<std::expected<void, error::Error>> run();

  // The manager's inbox, for its workers.
  EventSender inbox() const;

 private:
  struct State;
  static boost::asio::awaitable<std::expected<void, error::Error>> serve(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kt_bg::comm::can
