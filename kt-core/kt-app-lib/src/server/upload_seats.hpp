// The upload workers' places, handed out per account: a share::Pool (common/share.hpp)
// of the workers, one place per account. An upload runs only on a place it gets at once:
// when every worker is busy, or its account already has an upload running, it is refused
// instead of queued, so that a client that sends its upload slowly holds one worker at
// most and nobody waits behind it.
//
// Internal to the server (a header of its source folder, for its tests). Thread-safe:
// places are taken on the I/O threads and given back wherever the upload ends; a Seat
// may outlive its UploadSeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/share.hpp"

namespace kt_app_lib::server::server {

class UploadSeats {
 public:
  using Seat = common::share::Pool::Lease;

  explicit UploadSeats(std::size_t workers) : pool_({.capacity = workers, .share = 1}) {}
  UploadSeats(const UploadSeats&) = delete;
  UploadSeats& operator=(const UploadSeats&) = delete;

  // A place for an upload of `account`; none when all are taken or the account holds one.
  std::optional<Seat> take(std::int32_t account) { return pool_.take(common::share::Holder::account(account)); }

 private:
  common::share::Pool pool_;
};

}  // namespace kt_app_lib::server::server
