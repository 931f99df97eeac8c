// The bytes of request bodies being read or held, over every connection of the HTTP
// server: a share::Pool (common/share.hpp) of bytes. A body is read only once its whole
// size (its Content-Length; for a chunked body, its route's limit; for a streaming route,
// what it holds at most) is taken from here; the lease gives it back when the request is
// done. A body over http::kBodyLimit (only a checked session gets one) may not use the
// last kBodyReserve bytes, which stay for the small bodies of logins and the like; and
// one holder holds at most a quarter of the whole, so that no client, however many
// connections it opens, can take it all. The holder is the peer address, or the account
// once the session is known (the server names them), so that an account cannot widen
// its share from several addresses. A take that does not fit is refused, never waits.
//
// Internal to the server (a header of its source folder, for its tests). Thread-safe:
// every I/O thread takes and gives back; a lease may end on any thread, before or after
// the budget does.
#pragma once

#include <cstddef>
#include <optional>

#include "common/share.hpp"

namespace kt_app_lib::server::server {

class BodyBudget {
 public:
  using Lease = common::share::Pool::Lease;

  explicit BodyBudget(std::size_t capacity);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // None when `bytes` for `holder` do not fit beside the bodies in flight.
  std::optional<Lease> take(const common::share::Holder& holder, std::size_t bytes);

 private:
  common::share::Pool pool_;
};

}  // namespace kt_app_lib::server::server
