/*
 * Decides which log records are wanted and writes them to stderr. set_filter() turns a text spec
 * into per-target levels held in one shared State, enabled() checks a level and target against
 * them, and write() formats a line, prints it and hands the record to the capture sink if one is
 * set. write() applies no filter itself, so a caller that wants filtering has to ask enabled()
 * first. Filter and output have separate locks, so a slow write doesn't hold up filter checks.
 */
#include "kit/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "kit/time.hpp"

namespace kit::log {
namespace {

struct Directive {
  std::string target;  // empty: the default
  Level level;
};

struct State {
  // Guards directives: shared in enabled(), exclusive in set_filter().
  std::shared_mutex mutex;
  std::vector<Directive> directives{{"", Level::Info}};
  // The most verbose level of any directive: a record above it is off for every target,
  // which enabled() answers without the lock (the per-request lines of the servers ask
  // from several threads at once).
  std::atomic<Level> most_verbose{Level::Info};
  std::function<void(const Record&)> capture;
  // Guards capture as well as the output to stderr.
  std::mutex write_mutex;
};

State& state() {
  static State s;
  return s;
}

bool parse_level(std::string_view text, Level& out) {
  struct Name {
    std::string_view name;
    Level level;
  };
  static constexpr Name names[] = {{"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
                                   {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& n : names) {
    if (n.name.size() != text.size()) continue;
    bool same = true;
    // Setting bit 0x20 lowercases an ASCII letter, so `WARN` and `Warn` both match `warn`.
    for (std::size_t i = 0; i < text.size() && same; ++i)
      same = (text[i] | 0x20) == n.name[i];
    if (same) {
      out = n.level;
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

// Replaces the whole filter. With `warn,kit::time=debug` the default at the front becomes Warn, a
// kit::time directive at Debug follows it, and most_verbose ends as Debug. An item with an unknown
// level after `=` is dropped.
void set_filter(std::string_view spec) {
  std::vector<Directive> directives{{"", Level::Info}};
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const std::string_view item = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (item.empty()) continue;
    Level level{};
    if (const auto eq = item.find('='); eq != std::string_view::npos) {
      if (parse_level(trim(item.substr(eq + 1)), level))
        directives.push_back({std::string(trim(item.substr(0, eq))), level});
    } else if (parse_level(item, level)) {
      directives.front().level = level;
    } else {
      directives.push_back({std::string(item), Level::Trace});  // a bare target: everything
    }
  }
  // Level has to be ordered from Error up to the most verbose: max here and the comparisons in
  // enabled() rely on it.
  Level most = Level::Error;
  for (const auto& d : directives) most = std::max(most, d.level);
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.directives = std::move(directives);
  s.most_verbose.store(most, std::memory_order_relaxed);
}

void init_from_env() {
  const char* spec = std::getenv("KT_LOG");
  set_filter(spec ? spec : "");
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  if (level > s.most_verbose.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(s.mutex);
  // The most specific directive wins: the longest target that is this target or one
  // of its module prefixes.
  const Directive* best = &s.directives.front();
  for (const auto& d : s.directives) {
    // Equal lengths pass, so of two directives for the same target the later one wins.
    if (d.target.empty() || d.target.size() < best->target.size()) continue;
    // Requiring `::` after the prefix keeps a directive for `kit` from matching `kitchen`.
    if (target == d.target ||
        (target.size() > d.target.size() + 1 && target.starts_with(d.target) &&
         target.substr(d.target.size(), 2) == "::"))
      best = &d;
  }
  return level <= best->level;
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  const std::string line =
      fmt::format("[{} {:<5} {}] {}\n", kit::time::format_rfc3339(kit::time::Instant::from_ms(kit::time::SystemClock{}.now_ms()), 3),
                  level_name(level), target, message);
  // One call under the lock keeps lines from different threads whole. The sink runs under the same
  // non-recursive mutex, so it must not call write() or set_capture().
  std::lock_guard lock(s.write_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (s.capture) s.capture(Record{level, target, message});
}

// max bounds the kept text, not the result, which also gets the suffix. Clipping the three bytes
// of `aé` to 2 lands inside `é`, backs up to 1 and gives `a... (3 bytes)`.
std::string clip(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  // Back up over continuation bytes (10xxxxxx) to the start of the cut character; a
  // UTF-8 character has at most three of them.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

// width is the least number of digits: bytes 10 and 255 at width 2 give `[0A, FF]`, and no bytes
// give `[]`.
std::string hex_bytes(std::span<const std::uint8_t> bytes, int width) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "{:0{}X}", bytes[i], width);
  }
  return out + "]";
}

void set_capture(std::function<void(const Record&)> sink) {
  auto& s = state();
  std::lock_guard lock(s.write_mutex);
  s.capture = std::move(sink);
}

}  // namespace kit::log
