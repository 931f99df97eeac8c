/*
 * Sets up the shared byte pool and opens empty leases on it by account.
 */
#include "send_budget.hpp"

namespace kt_ws::session {

SendBudget::SendBudget(std::size_t capacity)
    : pool_({.capacity = capacity, .share = common::share::quarter(capacity)}) {}

// WsSession::enqueue grows this lease per text; writer and drop_queue shrink it.
common::share::Pool::Lease SendBudget::part(std::uint32_t account) {
  // Nothing taken yet: never refused.
  return *pool_.take(common::share::Holder::account(account), {.units = 0, .anyway = true});
}

}  // namespace kt_ws::session
