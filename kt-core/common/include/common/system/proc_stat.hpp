// The fields of /proc/<pid>/stat that this program reads: the one reader of that file.
//
// The line is "<pid> (<comm>) <state> <ppid> ... <starttime> ...". The command name may
// hold blanks, parentheses and any other byte a process chose for itself, so the fields
// are counted from the LAST ')' of the line, never from the first or by splitting the
// whole line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace common::system {

struct ProcStat {
  // The state letter (field 3): 'R' running, 'S'/'D' sleeping, 'T' stopped by a signal,
  // 't' held by a tracer, 'Z' zombie, 'X'/'x' dead, ...
  char state = 0;
  std::int32_t parent = 0;  // field 4
  // Field 22, in clock ticks since boot: the process's identity stamp. Two processes that
  // share an id over time never share it.
  std::uint64_t start_time = 0;

  // Gone for good: a zombie or a dead process (what is left is an id waiting for a reaper).
  bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
  friend bool operator==(const ProcStat&, const ProcStat&) = default;
};

// Reads a stat line; none when it is not one.
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// Process `pid`'s stat under `proc`; none when there is no such process (or the line
// does not read). A procfs read: it never waits on a disk.
std::optional<ProcStat> read_proc_stat(pid_t pid, const std::filesystem::path& proc = "/proc");

}  // namespace common::system
