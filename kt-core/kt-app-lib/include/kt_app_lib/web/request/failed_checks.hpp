// Failed checks of a guessable secret (the registration access code) counted per client
// address, so one client cannot try codes as fast as the server answers: after `limit`
// failures within `window` of the first, the address is refused until that window ends.
//
// Each check is taken before it is made (admit()) and given back when it succeeds, so
// requests that arrive together cannot all slip past the limit. Holds at most `capacity`
// addresses: a new one first drops the windows that have ended, then the oldest window.
// Time is the process clock (kit::time); a clock set back starts a new window.
// Thread-safe; never blocks on I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kt_app_lib::web::request {

class FailedChecks {
 public:
  static constexpr std::size_t kLimit = 10;
  static constexpr std::int64_t kWindowMs = 60'000;
  static constexpr std::size_t kCapacity = 1024;

  explicit FailedChecks(std::size_t limit = kLimit, std::int64_t window_ms = kWindowMs,
                        std::size_t capacity = kCapacity);
  FailedChecks(const FailedChecks&) = delete;
  FailedChecks& operator=(const FailedChecks&) = delete;

  // Whether `address` may make a check now; when it may, the check counts as a failure
  // until succeeded() says otherwise.
  bool admit(std::string_view address);
  // The admitted check of `address` succeeded: it does not count.
  void succeeded(std::string_view address);
  std::size_t size() const;

 private:
  struct Window {
    std::int64_t start_ms = 0;
    std::size_t failures = 0;
  };
  bool over(const Window& w, std::int64_t now) const;
  void make_room(std::int64_t now);

  const std::size_t limit_;
  const std::int64_t window_ms_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace kt_app_lib::web::request
