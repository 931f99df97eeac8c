// The bytes of request bodies being read or held, over every connection of the HTTP
// server. A body is read only once its whole size (its Content-Length; for a chunked
// body, its route's limit; for a streaming route, what it holds at most) is taken from
// here; the lease gives it back when the request is done. A body over http::kBodyLimit
// (only a checked session gets one) may not use the last kBodyReserve bytes, which stay
// for the small bodies of logins and the like; and one holder holds at most a quarter of
// the whole, so that no client, however many connections it opens, can take it all. The
// holder is the peer address, or the account once the session is known (the server
// names them), so that an account cannot widen its share from several addresses.
//
// Internal to the server (a header of its source folder, for its tests). Thread-safe:
// every I/O thread takes and gives back; a lease may end on any thread, before the
// budget does.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace kt_app_lib::server::server {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)),
          peer_(std::move(other.peer_)),
          bytes_(std::exchange(other.bytes_, 0)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        peer_ = std::move(other.peer_);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~Lease() { release(); }

   private:
    friend class BodyBudget;
    Lease(BodyBudget* budget, std::string peer, std::size_t bytes)
        : budget_(budget), peer_(std::move(peer)), bytes_(bytes) {}
    void release() {
      if (budget_) budget_->give_back(peer_, bytes_);
      budget_ = nullptr;
    }
    BodyBudget* budget_ = nullptr;
    std::string peer_;
    std::size_t bytes_ = 0;
  };

  // None when `bytes` for `peer` (the holder) do not fit beside the bodies in flight.
  std::optional<Lease> take(const std::string& peer, std::size_t bytes);

 private:
  void give_back(const std::string& peer, std::size_t bytes);

  const std::size_t capacity_;
  std::mutex mutex_;  // guards what follows
  std::size_t used_ = 0;
  std::unordered_map<std::string, std::size_t> by_peer_;  // only peers holding bytes
};

}  // namespace kt_app_lib::server::server
