/*
 * Keeps what a worker knows about its port: the boards, the frames waiting to go out and the
 * timing rules. An outgoing external frame is stamped with a message id by index_frame, waits in
 * external_queue, and becomes external_pending when it is dequeued. Whether a board is due a
 * status request follows from the times stored for it. Time is passed in by the caller, so nothing
 * here reads a clock.
 */
#include "kt_bg/comm/serial/state.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>

#include "common/system/settings.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/protocol/v1.hpp"

namespace kt_bg::comm::serial::worker {

namespace v1 = kt_protocol::protocol::v1;
using std::chrono::milliseconds;

namespace {

// The position of the frame's start byte when a whole header follows from it.
std::optional<std::size_t> header_at(const kt_protocol::Data& frame) {
  const auto bytes = frame.as_slice();
  const auto start = std::find(bytes.begin(), bytes.end(), v1::kStartByte);
  if (start == bytes.end() || static_cast<std::size_t>(bytes.end() - start) < v1::kHeaderLen) return std::nullopt;
  return static_cast<std::size_t>(start - bytes.begin());
}

}  // namespace

DeviceStatusData DeviceStatusData::uninitialized_with_time(Duration update_interval, Instant at,
                                                           std::uint32_t random_id, Duration timeout) {
  // Both times start at the given instant, so a new board's silence is counted from its creation.
  return DeviceStatusData{DeviceNodeState::Unassigned, {}, at, at, update_interval, random_id, timeout};
}

void Stats::add_round_trip(Duration d) {
  // Drops the oldest sample when full, so the mean in describe covers the latest kRoundTripRing
  // round trips at most.
  if (round_trip_durations.size() == kRoundTripRing) round_trip_durations.pop_front();
  round_trip_durations.push_back(d);
}

std::optional<std::uint16_t> frame_command(const kt_protocol::Data& frame) {
  const auto at = header_at(frame);
  if (!at) return std::nullopt;
  // The command field lies two bytes after the start byte, wherever that is in the frame.
  return v1::decode_field(frame.data() + *at + 2);
}

std::optional<queue::QueueData> index_frame(std::uint8_t device_id, kt_protocol::Data frame,
                                            std::uint16_t message_id) {
  const auto at = header_at(frame);
  if (!at) return std::nullopt;
  const auto command = v1::decode_field(frame.data() + *at + 2);
  // Overwrites the id inside the frame itself, so the bytes sent and the id in the QueueData
  // agree. This has to come before the frame is moved away.
  v1::encode_field(message_id, frame.data() + *at + 5);
  return queue::QueueData{device_id, command, message_id, std::move(frame)};
}

DeviceState DeviceState::create(const common::system::SystemSettings& settings, std::string_view port_name) {
  DeviceState s;
  s.transmit_interval = milliseconds(settings.serial_transmit_interval_ms(port_name));
  // Without a setting for the port, the bus is taken to be shared.
  s.shared_bus = settings.serial_shared_bus(port_name).value_or(true);
  s.round_trip = settings.round_trip();
  s.round_trip_attempts = settings.round_trip_attempts();
  s.device_timeout = settings.device_timeout();
  return s;
}

// Forgets the boards and all waiting frames. The message id counter, the statistics and the
// settings are kept, so numbering goes on from where it was.
void DeviceState::reset() {
  initialized = false;
  external_pending.reset();
  external_queue.clear();
  internal_queue.clear();
  status.clear();
}

void DeviceState::mark_initialized(std::uint8_t device_id, Instant now) {
  auto it = status.find(device_id);
  // An unknown id is ignored; this never adds a board.
  if (it == status.end()) return;
  it->second.state = DeviceNodeState::Operating;
  it->second.last_data = now;
}

void DeviceState::mark_all_fresh(Instant now) {
  for (auto& [id, board] : status) {
    board.last_status = now;
    board.last_data = now;
    // A status request still listed as pending would make get_status_to_send hold back the next
    // one, so it is forgotten. Other pending commands stay.
    board.pending.erase(kt_protocol::command::codes::kStatus);
  }
}

bool DeviceState::queue_external(std::uint8_t device_id, kt_protocol::Data frame, Instant now,
                                 std::optional<Duration> good_for) {
  auto indexed = index_frame(device_id, std::move(frame), external_queue_message_id);
  if (!indexed) return false;
  // Advances only for an accepted frame: if the counter is 7 and a frame without a whole header is
  // refused, the next good frame still gets 7.
  external_queue_message_id = next_message_id(external_queue_message_id);
  external_queue.push_back(queue::TimedQueueData{std::move(*indexed), now, good_for});
  return true;
}

std::optional<queue::QueueData> DeviceState::dequeue_external_full(Instant now) {
  auto entry = external_queue.pop_front(now);
  // The entry has already left the queue here, so a frame for a board no longer in status is
  // dropped. An empty result can therefore occur while more entries wait.
  if (!entry || !status.contains(entry->data.device_id)) return std::nullopt;
  // Copied because the original moves into external_pending, replacing whatever was there.
  auto data = entry->data;
  external_pending = ExternalPending{std::move(*entry), 0, now};
  return data;
}

// Gives how long the status request is overdue, or nothing when it should not be sent. With an
// interval of 100 ms and the last status 130 ms ago the result is 30 ms; at exactly 100 ms it is
// zero, which still means due.
std::optional<Duration> DeviceState::get_status_to_send(const DeviceStatusData& board, Instant now) {
  const auto since = now - board.last_status;
  if (since < board.update_interval) return std::nullopt;
  if (!board.pending.empty()) {
    auto oldest = std::min_element(board.pending.begin(), board.pending.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    // Unanswered commands hold the request back, but only until the oldest has waited
    // kStatusPendingHold, so a lost answer cannot block status requests for good.
    if (now - oldest->second < kStatusPendingHold) return std::nullopt;
  }
  return since - board.update_interval;
}

std::string DeviceState::describe(Instant now) const {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  auto ms = [](Duration d) { return duration_cast<milliseconds>(d); };
  std::string boards;
  for (const auto& [id, b] : status) {
    if (!boards.empty()) boards += ", ";
    boards += fmt::format("{}: {{ state: {}, random_id: {}, update_interval: {}, silent: {}, pending: {} }}", id,
                          b.state == DeviceNodeState::Operating ? "Operating" : "Unassigned", b.random_id,
                          ms(b.update_interval), ms(now - b.last_data), b.pending.size());
  }
  Duration mean{};
  // Guards the division; without samples the mean is shown as zero.
  if (!stats.round_trip_durations.empty()) {
    for (auto d : stats.round_trip_durations) mean += d;
    mean /= static_cast<long>(stats.round_trip_durations.size());
  }
  // Indexed by the numeric value of transmit_phase, so the order must match that enum.
  static constexpr std::string_view kPhases[] = {"External", "Internal", "Status"};
  return fmt::format(
      "DeviceState {{ initialized: {}, status: {{{}}}, external_queue: {}, external_pending: {}, "
      "internal_queue: {}, external_queue_message_id: {}, transmit_interval: {}, shared_bus: {}, round_trip: {}, "
      "round_trip_attempts: {}, transmit_phase: {}, stats: {{ round_trips: {}, mean: {}, errors: {} }}, "
      "device_timeout: {} }}",
      initialized, boards, external_queue.size(),
      external_pending ? fmt::format("{}", external_pending->data.data.message_id) : std::string("None"),
      internal_queue.size(), external_queue_message_id, ms(transmit_interval), shared_bus, round_trip,
      round_trip_attempts, kPhases[static_cast<int>(transmit_phase)], stats.round_trip_durations.size(),
      duration_cast<microseconds>(mean), stats.errors, ms(device_timeout));
}

}  // namespace kt_bg::comm::serial::worker
