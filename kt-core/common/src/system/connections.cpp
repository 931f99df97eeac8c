/*
 * Bounds a configured connection count by the descriptor limit and hands out slots, each built
 * from a lease on one pool.
 */
#include "common/system/connections.hpp"

#include <algorithm>

namespace common::system {

std::size_t connection_cap(std::size_t configured, std::uint64_t fd_limit) {
  // With a limit of 1024, at most 256; a limit below 4 still leaves 1.
  const std::uint64_t quarter = std::max<std::uint64_t>(fd_limit / 4, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(configured, quarter));
}

ConnectionCap::ConnectionCap(std::size_t cap) : ConnectionCap(cap, share::quarter(cap)) {}

ConnectionCap::ConnectionCap(std::size_t cap, std::size_t share) : pool_({.capacity = cap, .share = share}) {}

std::optional<ConnectionCap::Slot> ConnectionCap::take(const share::Holder& holder) {
  auto lease = pool_.take(holder, {.evict = true});
  if (!lease) return std::nullopt;
  return Slot(std::move(*lease));
}

}  // namespace common::system
