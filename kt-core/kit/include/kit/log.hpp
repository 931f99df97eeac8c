// Leveled logging: records of (time, level, target, message) on standard error.
//
// The target is the module path of the writer ("common::system", "app"). The level
// filter comes from the environment variable KT_LOG, read by init_from_env(): either
// one level ("debug") or a comma list of "target=level" items with an optional bare
// default ("info,kt_bg=debug"); a target matches its own items and those of its
// module prefixes. Unset or unreadable: info.
#pragma once

#include <fmt/format.h>

#include <functional>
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
