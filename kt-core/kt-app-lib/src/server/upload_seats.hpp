// The upload workers' places, handed out per account. An upload runs only on a place it
// gets at once: when every worker is busy, or its account already has an upload running,
// it is refused instead of queued, so that a client that sends its upload slowly holds
// one worker at most and nobody waits behind it.
//
// Internal to the server (a header of its source folder, for its tests). Thread-safe:
// places are taken on the I/O threads and given back wherever the upload ends; a Seat
// must end before its UploadSeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

namespace kt_app_lib::server::server {

class UploadSeats {
 public:
  explicit UploadSeats(std::size_t workers) : free_(workers) {}
  UploadSeats(const UploadSeats&) = delete;
  UploadSeats& operator=(const UploadSeats&) = delete;

  class Seat {
   public:
    Seat(Seat&& other) noexcept : seats_(std::exchange(other.seats_, nullptr)), account_(other.account_) {}
    Seat& operator=(Seat&&) = delete;
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    ~Seat() {
      if (seats_) seats_->give_back(account_);
    }

   private:
    friend class UploadSeats;
    Seat(UploadSeats* seats, std::int32_t account) : seats_(seats), account_(account) {}
    UploadSeats* seats_;
    std::int32_t account_;
  };

  // A place for an upload of `account`; none when all are taken or the account holds one.
  std::optional<Seat> take(std::int32_t account) {
    std::lock_guard lock(mutex_);
    if (free_ == 0 || holding_.contains(account)) return std::nullopt;
    --free_;
    holding_.insert(account);
    return Seat(this, account);
  }

 private:
  void give_back(std::int32_t account) {
    std::lock_guard lock(mutex_);
    ++free_;
    holding_.erase(account);
  }

  std::mutex mutex_;  // guards what follows
  std::size_t free_;
  std::unordered_set<std::int32_t> holding_;  // the accounts with an upload running
};

}  // namespace kt_app_lib::server::server
