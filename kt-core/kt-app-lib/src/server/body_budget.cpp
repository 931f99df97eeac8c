/*
 * Sets up the pool with a quarter share for each holder and turns a body's size into a take, with
 * or without the reserve.
 */
#include "body_budget.hpp"

#include "kt_app_lib/server/routes.hpp"
#include "kt_app_lib/server/server.hpp"

namespace kt_app_lib::server::server {

BodyBudget::BodyBudget(std::size_t capacity) : pool_({.capacity = capacity, .share = common::share::quarter(capacity)}) {}

std::optional<BodyBudget::Lease> BodyBudget::take(const common::share::Holder& holder, std::size_t bytes) {
  return pool_.take(holder, {.units = bytes, .leave = bytes > http::kBodyLimit ? kBodyReserve : 0});
}

}  // namespace kt_app_lib::server::server
