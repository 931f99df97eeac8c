/*
 * Two queues: one in arrival order whose entries expire, and one holding the latest data per key.
 */
#include "kt_bg/comm/serial/queue.hpp"

namespace kt_bg::comm::serial::queue {

std::optional<TimedQueueData> FifoQueue::pop_front(Instant now) {
  if (queue_.empty()) return std::nullopt;
  auto entry = std::move(queue_.front());
  queue_.pop_front();
  const auto limit = entry.good_for.value_or(freshness_);
  // An expired entry is removed and gives nothing, even when fresh ones follow.
  if (now - entry.queued_at >= limit) return std::nullopt;
  return entry;
}

void UniqueQueue::insert(Key key, QueueData data) {
  auto [it, inserted] = queue_.insert_or_assign(key, std::move(data));
  // A replaced entry keeps its place: inserting A, B, A again pops the new A first.
  if (inserted) order_.push_back(key);
}

std::optional<QueueData> UniqueQueue::pop_front() {
  if (order_.empty()) return std::nullopt;
  const auto key = order_.front();
  order_.pop_front();
  auto node = queue_.extract(key);
  return std::move(node.mapped());
}

}  // namespace kt_bg::comm::serial::queue
