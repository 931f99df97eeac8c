// Log lines of loops that can fail on every pass.
//
// `Repeated` stands for the error line of a loop that may fail on every tick (a UART
// that fails each 1 ms pass, a peer that keeps sending the same bad request). The first
// failure is logged in full; the same text again is only counted, and the count is
// logged with the text at most once per interval (10 s); a different text logs the
// count of the old one and the new text at once; `clear()` after a failure logs that it
// cleared. Texts are compared whole, so a caller keeps changing details (counters,
// instants) out of them.
//
// A loop over several things that fail each on their own (devices, connections) gives
// each a key, so that two failing devices do not take turns as "changed" texts. At most
// kMaxKeys keys are tracked; a new one beyond that replaces the one failing longest ago.
//
// Thread-safe: one instance may serve the sessions of a server. The clock is the
// monotonic one unless a test drives its own; it must outlive the instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/log.hpp"
#include "kit/time.hpp"

namespace kit::log {

class Repeated {
 public:
  static constexpr time::Millis kInterval = 10'000;
  static constexpr std::size_t kMaxKeys = 64;

  explicit Repeated(std::string_view target, Level level = Level::Error,
                    const time::Clock& clock = time::steady_clock(), time::Millis interval = kInterval);
  Repeated(const Repeated&) = delete;
  Repeated& operator=(const Repeated&) = delete;

  // One failure, formatted only when its level is on for the target.
  template <class... A>
  void fail(fmt::format_string<A...> f, A&&... args) {
    fail_for(0, f, std::forward<A>(args)...);
  }
  template <class... A>
  void fail_for(std::uint64_t key, fmt::format_string<A...> f, A&&... args) {
    if (enabled(level_, target_)) note(key, fmt::format(f, std::forward<A>(args)...));
  }
  void note(std::uint64_t key, std::string message);
  // The failing step succeeded: a line (info) when a failure was pending.
  void clear(std::uint64_t key = 0);

 private:
  struct Entry {
    std::uint64_t key;
    std::string text;             // the failure in progress
    std::uint64_t unlogged = 0;   // repeats of it since its last line
    time::Millis since = 0;       // when that line was written
    time::Millis seen = 0;        // the latest failure
  };
  void flush_count(Entry& e, time::Millis now);

  std::string target_;
  Level level_;
  const time::Clock* clock_;
  time::Millis interval_;
  std::mutex mutex_;
  std::vector<Entry> failing_;
};

}  // namespace kit::log
