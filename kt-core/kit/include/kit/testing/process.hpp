// For tests that follow a real child process through /proc.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace kit::testing {

// The state letter of /proc/<pid>/stat ("S" sleeping, "T" stopped, "Z" zombie), read
// after the last ')' because the command name may hold spaces and brackets; none when
// there is no such process.
inline std::optional<char> process_state(std::int64_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

// The process runs (it is neither gone nor a zombie).
inline bool process_alive(std::int64_t pid) {
  const auto s = process_state(pid);
  return s && *s != 'Z' && *s != 'X';
}

}  // namespace kit::testing
