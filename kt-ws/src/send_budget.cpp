#include "send_budget.hpp"

namespace kt_ws::session {

bool SendBudget::take(std::uint32_t account, std::size_t bytes, bool anyway) {
  std::lock_guard lock(mutex_);
  auto& mine = by_account_[account];
  const bool fits = used_ + bytes <= capacity_ && mine + bytes <= share();
  if (!fits && !anyway) {
    if (mine == 0) by_account_.erase(account);
    return false;
  }
  mine += bytes;
  used_ += bytes;
  return true;
}

void SendBudget::give_back(std::uint32_t account, std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mutex_);
  used_ -= bytes;
  auto it = by_account_.find(account);
  if (it != by_account_.end() && (it->second -= bytes) == 0) by_account_.erase(it);
}

}  // namespace kt_ws::session
