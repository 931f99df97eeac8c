// An allocator for tests of what hands freed memory back: the test allocates, frees and
// reuses bytes; freed bytes stay resident until a release, which hands back all of them,
// and reused ones that were handed back are resident again (as the real allocator's
// pages are). Counts the releases and the looks.
//
// Threads: the worker under test may call it from its own thread while the test moves
// it; every member takes the one lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>

#include "kit/heap.hpp"

namespace kit::testing {

class FakeHeap final : public kit::heap::Heap {
 public:
  // `bytes` allocated on fresh pages.
  void allocate(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    resident_ += bytes;
    in_use_ += bytes;
  }
  // `bytes` of what is in use freed: resident until a release.
  void free(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    in_use_ -= bytes;
    returnable_ += bytes;
  }
  // `bytes` of the free blocks used again: the resident ones first, then pages that were
  // handed back, which fault in again.
  void reuse(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    const std::size_t kept = std::min(bytes, returnable_);
    returnable_ -= kept;
    resident_ += bytes - kept;
    in_use_ += bytes;
  }
  std::size_t resident() const {
    std::lock_guard lock(mutex_);
    return resident_;
  }
  std::size_t releases() const {
    std::lock_guard lock(mutex_);
    return releases_;
  }
  // How often the bytes in use were asked: once a pass of GiveBack, and once more after
  // each release.
  std::size_t looks() const {
    std::lock_guard lock(mutex_);
    return looks_;
  }

  std::size_t resident_bytes() override {
    std::lock_guard lock(mutex_);
    return resident_;
  }
  std::optional<std::size_t> in_use_bytes() override {
    std::lock_guard lock(mutex_);
    ++looks_;
    return in_use_;
  }
  void release() override {
    std::lock_guard lock(mutex_);
    ++releases_;
    resident_ -= returnable_;
    returnable_ = 0;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t resident_ = std::size_t{30} << 20;  // code, stacks, what the start made
  std::size_t in_use_ = std::size_t{10} << 20;
  std::size_t returnable_ = 0;
  std::size_t releases_ = 0;
  std::size_t looks_ = 0;
};

}  // namespace kit::testing
