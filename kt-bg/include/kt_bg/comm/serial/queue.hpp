// The containers in which a serial worker keeps frames waiting for their turn on the
// line: the external first-in-first-out queue (frames from the bus and id assignments,
// each good for a limited time) and the internal queue (at most one frame per device and
// command). Plain values of one worker: no locks, no tasks; the caller passes the time.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kt_bg/time.hpp"
#include "kt_protocol/data.hpp"

namespace kt_bg::comm::serial::queue {

// One frame waiting to be sent.
struct QueueData {
  std::uint8_t device_id = 0;  // 255: every board
  std::uint16_t command = 0;   // as read back from the frame header
  std::uint16_t message_id = 0;  // as written into the header; 0 when none was given
  kt_protocol::Data data;        // the whole frame

  friend bool operator==(const QueueData&, const QueueData&) = default;
  static constexpr auto kit_record() {
    return kit::record("QueueData", kit::field("device_id", &QueueData::device_id),
                       kit::field("command", &QueueData::command), kit::field("message_id", &QueueData::message_id),
                       kit::field("data", &QueueData::data));
  }
};

struct TimedQueueData {
  QueueData data;
  Instant queued_at{};
  std::optional<Duration> good_for;  // none: the queue's freshness applies
};

// Unbounded: the worker drops what goes stale when it reaches the front.
class FifoQueue {
 public:
  explicit FifoQueue(Duration freshness) : freshness_(freshness) {}

  void push_back(TimedQueueData entry) { queue_.push_back(std::move(entry)); }
  void push_front(TimedQueueData entry) { queue_.push_front(std::move(entry)); }
  // Removes exactly one entry; hands it out only while it is fresh: its age at `now` is
  // below its limit (an age equal to the limit is stale).
  std::optional<TimedQueueData> pop_front(Instant now);
  std::size_t size() const { return queue_.size(); }
  bool empty() const { return queue_.empty(); }
  void clear() { queue_.clear(); }
  Duration freshness() const { return freshness_; }

 private:
  std::deque<TimedQueueData> queue_;
  Duration freshness_;
};

// At most one waiting frame per (device id, command); keys leave in the order they first
// entered. Invariant: every key of the order is in the map exactly once, and back.
class UniqueQueue {
 public:
  using Key = std::pair<std::uint8_t, std::uint16_t>;
  // A key already waiting keeps its place and gets the new frame.
  void insert(Key key, QueueData data);
  std::optional<QueueData> pop_front();
  std::size_t size() const { return order_.size(); }
  void clear() {
    queue_.clear();
    order_.clear();
  }

 private:
  std::map<Key, QueueData> queue_;
  std::deque<Key> order_;
};

}  // namespace kt_bg::comm::serial::queue
