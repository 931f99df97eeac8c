// Leveled logging: records of (time, level, target, message) on standard error.
//
// The target is the module path of the writer ("common::system", "app"). The level
// filter comes from the environment variable KT_LOG, read by init_from_env(): either
// one level ("debug") or a comma list of "target=level" items with an optional bare
// default ("info,kt_bg=debug"); a target matches its own items and those of its
// module prefixes. Unset or unreadable: info.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kit::log {

enum class Level : unsigned char { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// Reads KT_LOG (after any .env file was applied) and installs the filter.
void init_from_env();
// Installs a filter from text in the KT_LOG form.
void set_filter(std::string_view spec);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Text a peer sent, fit for a log line: at most `max` bytes of it (cut before a UTF-8
// character that would not fit), and when cut, the full length after it:
// "abc... (70000 bytes)". A peer can then never make a line much longer than `max`.
inline constexpr std::size_t kPeerTextMax = 256;
std::string clip(std::string_view text, std::size_t max = kPeerTextMax);

// Bytes in upper-case hexadecimal as a list, each padded to `width` digits:
// "[1, A, FF]" (width 0) or "[01, 0A, FF]" (width 2).
std::string hex_bytes(std::span<const std::uint8_t> bytes, int width = 0);

// Test hook: every record that passes the filter also goes to `sink` (or no longer,
// when empty). Not for production use; set before the threads that log start.
void set_capture(std::function<void(const Record&)> sink);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Trace, target, f, std::forward<A>(args)...);
}

}  // namespace kit::log
