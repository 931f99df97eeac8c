// For tests that follow a real child process through /proc.
#pragma once

#include <cstdint>
#include <optional>

#include "common/system/proc_stat.hpp"

namespace common::testing {

// The state letter of process `pid` ('S' sleeping, 'T' stopped, 'Z' zombie); none when
// there is no such process.
inline std::optional<char> process_state(std::int64_t pid) {
  const auto stat = common::system::read_proc_stat(static_cast<pid_t>(pid));
  if (!stat) return std::nullopt;
  return stat->state;
}

// The process runs (it is neither gone nor a zombie).
inline bool process_alive(std::int64_t pid) {
  const auto stat = common::system::read_proc_stat(static_cast<pid_t>(pid));
  return stat && !stat->ended();
}

}  // namespace common::testing
