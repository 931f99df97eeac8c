// The bus state of one serial line, kept by the line's worker: the boards known on it,
// the send queues, the message-id counter, the transmit pacing, the round-trip settings
// and statistics, and the board timeout. A plain value owned by the worker's coroutine:
// no locks, no tasks; every operation takes the time from its caller.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kt_bg/comm/serial/queue.hpp"
#include "kt_bg/time.hpp"
#include "kt_protocol/data.hpp"

namespace common::system {
struct SystemSettings;
}

namespace kt_bg::comm::serial::worker {

inline constexpr auto kExternalFreshness = std::chrono::seconds(1);
// A status request younger than this is still awaited; an older one no longer blocks a new one.
inline constexpr auto kStatusPendingHold = std::chrono::milliseconds(50);
inline constexpr std::size_t kRoundTripRing = 100;

enum class DeviceNodeState : std::uint8_t { Unassigned = 0, Operating = 1 };
enum class TransmitPhase : std::uint8_t { External = 0, Internal = 1, Status = 2 };

// One board known on the line.
struct DeviceStatusData {
  DeviceNodeState state = DeviceNodeState::Unassigned;
  std::map<std::uint16_t, Instant> pending;  // requests awaiting their reply, by command
  Instant last_data{};
  Instant last_status{};
  Duration update_interval{};
  std::uint32_t random_id = 0;
  Duration timeout{};

  static DeviceStatusData uninitialized_with_time(Duration update_interval, Instant at, std::uint32_t random_id,
                                                  Duration timeout);
  // Silent for longer than its timeout.
  bool is_missing(Instant now) const { return now - last_data > timeout; }
};

struct ExternalPending {
  queue::TimedQueueData data;
  std::uint8_t attempts = 0;
  Instant last_dequeued{};
};

struct Stats {
  std::deque<Duration> round_trip_durations;  // the last kRoundTripRing
  std::uint64_t errors = 0;                   // failed round trips, saturating
  void add_round_trip(Duration d);
  void add_error() {
    if (errors != UINT64_MAX) ++errors;
  }
};

// The message id that follows `id`: 1, 2, ..., 0xFFFF, 1, ... (0 is never given).
constexpr std::uint16_t next_message_id(std::uint16_t id) { return id == 0xFFFF ? 1 : static_cast<std::uint16_t>(id + 1); }

// A frame as the queues keep it: the command read back from its header and the given
// message id written into header bytes 5 to 7. None when the frame has no complete v1
// header after its first start byte.
std::optional<queue::QueueData> index_frame(std::uint8_t device_id, kt_protocol::Data frame,
                                            std::uint16_t message_id);
// The command of a frame's header; none without a complete header.
std::optional<std::uint16_t> frame_command(const kt_protocol::Data& frame);

struct DeviceState {
  bool initialized = false;
  std::map<std::uint8_t, DeviceStatusData> status;
  queue::FifoQueue external_queue{kExternalFreshness};
  std::optional<ExternalPending> external_pending;
  queue::UniqueQueue internal_queue;
  std::uint16_t external_queue_message_id = 1;
  Duration transmit_interval{};
  bool shared_bus = true;
  bool round_trip = false;
  std::uint8_t round_trip_attempts = 5;
  std::optional<Instant> last_transmit;
  TransmitPhase transmit_phase = TransmitPhase::External;
  Stats stats;
  Duration device_timeout{};

  static DeviceState create(const common::system::SystemSettings& settings, std::string_view port_name);

  // Forgets the boards and everything queued; the message ids, the pacing and the
  // statistics go on.
  void reset();
  void mark_initialized(std::uint8_t device_id, Instant now);
  void mark_all_fresh(Instant now);
  // Stamps the next message id into the frame and queues it for the external turn,
  // good for `good_for` (none: the queue's freshness). False, with nothing queued and
  // no id used, for a frame without a complete header.
  bool queue_external(std::uint8_t device_id, kt_protocol::Data frame, Instant now, std::optional<Duration> good_for = std::nullopt);
  // With round trips: the front entry, made the pending one, when it is fresh and its
  // board known; else it is dropped and none is given.
  std::optional<queue::QueueData> dequeue_external_full(Instant now);
  // How overdue the board's status request is; none when its interval has not passed or
  // a request younger than kStatusPendingHold is awaited.
  static std::optional<Duration> get_status_to_send(const DeviceStatusData& board, Instant now);

  // The debug text of the periodic state line.
  std::string describe(Instant now) const;
};

}  // namespace kt_bg::comm::serial::worker
