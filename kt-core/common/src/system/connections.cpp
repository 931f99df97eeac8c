#include "common/system/connections.hpp"

#include <algorithm>

namespace common::system {

std::size_t connection_cap(std::size_t configured, std::uint64_t fd_limit) {
  const std::uint64_t quarter = std::max<std::uint64_t>(fd_limit / 4, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(configured, quarter));
}

ConnectionCap::ConnectionCap(std::size_t cap) : state_(std::make_shared<State>(cap)) {}

ConnectionCap::Slot::~Slot() {
  if (!state_) return;  // moved from
  std::lock_guard lock(state_->mutex);
  if (entry_->listed) state_->idle.erase(entry_->at);
  entry_->listed = false;
  if (entry_->counted) --state_->open;
  entry_->counted = false;
}

void ConnectionCap::Slot::idle(std::function<void()> close) {
  std::lock_guard lock(state_->mutex);
  if (!entry_->counted) return;  // let go already
  entry_->close = std::move(close);
  if (entry_->listed) state_->idle.erase(entry_->at);
  entry_->at = state_->idle.insert(state_->idle.end(), entry_);
  entry_->listed = true;
}

bool ConnectionCap::Slot::busy() {
  std::lock_guard lock(state_->mutex);
  if (entry_->listed) state_->idle.erase(entry_->at);
  entry_->listed = false;
  entry_->close = nullptr;
  return entry_->counted;
}

std::optional<ConnectionCap::Slot> ConnectionCap::take() {
  std::function<void()> close;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->open >= state_->cap) {
      if (state_->idle.empty()) return std::nullopt;
      // The oldest idle connection's place passes to the newcomer: the count stays.
      auto victim = state_->idle.front();
      state_->idle.pop_front();
      victim->listed = false;
      victim->counted = false;
      close = std::move(victim->close);
    } else {
      ++state_->open;
    }
  }
  if (close) close();
  return Slot(state_, std::make_shared<Entry>());
}

std::size_t ConnectionCap::cap() const { return state_->cap; }

std::size_t ConnectionCap::open() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

}  // namespace common::system
