/*
 * Keeps a message that recurs under the same key from flooding the log. note() logs a new text at
 * once and then only counts its repeats, which flush_count() sums up in one line when the interval
 * has passed, the text changes or clear() ends the entry. No timer runs, so a pending count waits
 * for the next such call.
 */
#include "kit/log_repeat.hpp"

#include <algorithm>
#include <utility>

namespace kit::log {

Repeated::Repeated(std::string_view target, Level level, const time::Clock& clock, time::Millis interval)
    : target_(target), level_(level), clock_(&clock), interval_(interval) {}

// Call with mutex_ held. Adding 500 rounds to whole seconds: 1499 ms shows as 1, 1500 ms as 2.
void Repeated::flush_count(Entry& e, time::Millis now) {
  if (e.unlogged == 0) return;
  write(level_, target_, fmt::format("{} (and {} more in {} s)", e.text, e.unlogged, (now - e.since + 500) / 1000));
  e.unlogged = 0;
  e.since = now;
}

void Repeated::note(std::uint64_t key, std::string message) {
  if (!enabled(level_, target_)) return;
  const time::Millis now = clock_->now_ms();
  std::lock_guard lock(mutex_);
  auto it = std::find_if(failing_.begin(), failing_.end(), [&](const Entry& e) { return e.key == key; });
  if (it != failing_.end() && it->text == message) {
    ++it->unlogged;
    it->seen = now;
    if (now - it->since >= interval_) flush_count(*it, now);
    return;
  }
  if (it != failing_.end()) {
    flush_count(*it, now);
  } else if (failing_.size() < kMaxKeys) {
    it = failing_.insert(failing_.end(), Entry{key, {}});
  } else {
    // The table is full: the key not seen for longest gives up its slot, and its pending count
    // goes unreported.
    it = std::min_element(failing_.begin(), failing_.end(), [](const Entry& a, const Entry& b) { return a.seen < b.seen; });
    *it = Entry{key, {}};
  }
  write(level_, target_, message);
  // Moved only after write() has used it.
  it->text = std::move(message);
  it->unlogged = 0;
  it->since = now;
  it->seen = now;
}

void Repeated::clear(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(failing_.begin(), failing_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == failing_.end()) return;
  if (enabled(level_, target_)) flush_count(*it, clock_->now_ms());
  if (enabled(Level::Info, target_)) write(Level::Info, target_, "cleared: " + it->text);
  failing_.erase(it);
}

}  // namespace kit::log
