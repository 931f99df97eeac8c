// The shared, self-locking id map behind a setup's container, connection and PID
// controller lists.
//
// Copies of a LockedMap share one map. One read-write lock guards it:
// - every single operation takes the lock for that operation only;
// - `get` / `get_mut` hand out an access that holds the lock (shared or exclusive) for
//   as long as it lives, so a caller must not ask the same list for a second access
//   while it holds one;
// - `insert_lowest_free` chooses the lowest free id and inserts under it in one
//   exclusive section, so two insertions running at once never share an id.
// Walks (`for_each`, `keys`) visit ids in ascending order under the shared lock; the
// callback must not call back into the same list.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace kt_types {

// A pointer-like access to one entry that holds the list's lock while it lives.
template <class T, class Lock>
class LockedRef {
 public:
  LockedRef(Lock lock, T& value) : lock_(std::move(lock)), value_(&value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  Lock lock_;
  T* value_;
};

template <class K, class V>
class LockedMap {
 public:
  using Ref = LockedRef<const V, std::shared_lock<std::shared_mutex>>;
  using MutRef = LockedRef<V, std::unique_lock<std::shared_mutex>>;

  LockedMap() : inner_(std::make_shared<Inner>()) {}

  std::optional<Ref> get(K id) const {
    std::shared_lock lock(inner_->mutex);
    auto it = inner_->map.find(id);
    if (it == inner_->map.end()) return std::nullopt;
    return Ref(std::move(lock), it->second);
  }
  std::optional<MutRef> get_mut(K id) const {
    std::unique_lock lock(inner_->mutex);
    auto it = inner_->map.find(id);
    if (it == inner_->map.end()) return std::nullopt;
    return MutRef(std::move(lock), it->second);
  }
  bool contains(K id) const {
    std::shared_lock lock(inner_->mutex);
    return inner_->map.contains(id);
  }
  std::size_t size() const {
    std::shared_lock lock(inner_->mutex);
    return inner_->map.size();
  }

  // Inserts under `id`, replacing (and destroying) whatever was stored there.
  void insert(K id, V value) const {
    std::optional<V> replaced;  // destroyed after the lock is released
    std::unique_lock lock(inner_->mutex);
    auto it = inner_->map.find(id);
    if (it == inner_->map.end()) {
      inner_->map.emplace(id, std::move(value));
      return;
    }
    replaced.emplace(std::move(it->second));
    it->second = std::move(value);
  }

  // Chooses the lowest id from `first` to `last` (inclusive) that holds nothing, lets
  // `prepare(id, value)` finish the value for it, and inserts it: one exclusive section.
  // None, and nothing inserted, when every id of the range is taken.
  template <class Prepare>
  std::optional<K> insert_lowest_free(K first, K last, V value, Prepare&& prepare) const {
    std::unique_lock lock(inner_->mutex);
    K id = first;
    for (auto it = inner_->map.lower_bound(first); it != inner_->map.end() && it->first == id; ++it) {
      if (id == last) return std::nullopt;
      ++id;
    }
    prepare(id, value);
    inner_->map.emplace(id, std::move(value));
    return id;
  }

  // Removes `id`; true when it was there.
  bool erase(K id) const {
    std::optional<V> removed;  // destroyed after the lock is released
    std::unique_lock lock(inner_->mutex);
    auto it = inner_->map.find(id);
    if (it == inner_->map.end()) return false;
    removed.emplace(std::move(it->second));
    inner_->map.erase(it);
    return true;
  }

  // Removes everything; returns the ids that were there, ascending.
  std::vector<K> clear() const {
    std::map<K, V> removed;
    {
      std::unique_lock lock(inner_->mutex);
      removed.swap(inner_->map);
    }
    std::vector<K> ids;
    ids.reserve(removed.size());
    for (const auto& [id, value] : removed) ids.push_back(id);
    return ids;
  }

  std::vector<K> keys() const {
    std::shared_lock lock(inner_->mutex);
    std::vector<K> ids;
    ids.reserve(inner_->map.size());
    for (const auto& [id, value] : inner_->map) ids.push_back(id);
    return ids;
  }

  template <class Fn>
  void for_each(Fn&& fn) const {
    std::shared_lock lock(inner_->mutex);
    for (const auto& [id, value] : inner_->map) fn(id, value);
  }
  template <class Fn>
  void for_each_mut(Fn&& fn) const {
    std::unique_lock lock(inner_->mutex);
    for (auto& [id, value] : inner_->map) fn(id, value);
  }

  // Runs fn(std::map<K, V>&) in one exclusive section (a multi-step change that must
  // not interleave with others) and gives its result.
  template <class Fn>
  decltype(auto) with_exclusive(Fn&& fn) const {
    std::unique_lock lock(inner_->mutex);
    return fn(inner_->map);
  }

  // Whether two handles share one map.
  bool shares_with(const LockedMap& other) const { return inner_ == other.inner_; }

 private:
  struct Inner {
    mutable std::shared_mutex mutex;
    std::map<K, V> map;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace kt_types
