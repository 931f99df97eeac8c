#include "body_budget.hpp"

#include <algorithm>

#include "kt_app_lib/server/routes.hpp"
#include "kt_app_lib/server/server.hpp"

namespace kt_app_lib::server::server {

std::optional<BodyBudget::Lease> BodyBudget::take(const std::string& peer, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  const std::size_t room = bytes > http::kBodyLimit ? capacity_ - kBodyReserve : capacity_;
  if (bytes > room - std::min(room, used_)) return std::nullopt;
  auto& mine = by_peer_[peer];
  if (bytes > capacity_ / 4 - mine) {
    if (mine == 0) by_peer_.erase(peer);
    return std::nullopt;
  }
  mine += bytes;
  used_ += bytes;
  return Lease(this, peer, bytes);
}

void BodyBudget::give_back(const std::string& peer, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  used_ -= bytes;
  auto it = by_peer_.find(peer);
  if (it != by_peer_.end() && (it->second -= bytes) == 0) by_peer_.erase(it);
}

}  // namespace kt_app_lib::server::server
