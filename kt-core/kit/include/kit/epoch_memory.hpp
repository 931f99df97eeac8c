// A small memory of results that hold while a count has not moved: each result is kept
// with the value the count had BEFORE it was worked out, and given back only while the
// count still has that value. With a count that moves after every change of what the
// results are read from, a result given back is never older than the last change.
//
// Holds at most `capacity` keys and forgets the oldest first. Thread-safe; find() and
// keep() only take a lock around a hash map, so they are safe on an I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kit {

template <class V>
class EpochMemory {
 public:
  explicit EpochMemory(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
    entries_.reserve(capacity_);
    order_.reserve(capacity_);
  }
  EpochMemory(const EpochMemory&) = delete;
  EpochMemory& operator=(const EpochMemory&) = delete;

  // The result kept for `key` at count `epoch`; none when there is none or it was kept at
  // another count.
  std::optional<V> find(const std::string& key, std::uint64_t epoch) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.epoch != epoch) return std::nullopt;
    return it->second.value;
  }

  // Keeps `value`, worked out after the count was read as `epoch`. Of two results for
  // one key, the one of the later count stays (a later piece of work may finish first).
  void keep(std::string key, std::uint64_t epoch, V value) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      if (epoch >= it->second.epoch) it->second = Entry{epoch, std::move(value)};
      return;
    }
    if (order_.size() < capacity_) {
      order_.push_back(key);
    } else {
      entries_.erase(order_[next_]);
      order_[next_] = key;
    }
    next_ = (next_ + 1) % capacity_;
    entries_.emplace(std::move(key), Entry{epoch, std::move(value)});
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::uint64_t epoch = 0;
    V value;
  };
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::vector<std::string> order_;  // keys in the order they came, a ring of capacity_
  std::size_t next_ = 0;            // where the next new key goes in order_
};

}  // namespace kit
