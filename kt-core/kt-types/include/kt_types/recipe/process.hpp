// The host's process table as the recipe run state needs it: a process's identity
// stamp, job-control signals, and reaping our own children. A port: LinuxProcessTable
// is the real one (/proc, kill(2), waitpid(2)); tests may bring their own.
#pragma once

#include <cstdint>
#include <optional>

namespace kt_types::recipe {

enum class Signal : std::uint8_t { Stop, Continue, Kill };

enum class ReapState : std::uint8_t {
  Running,   // our child, still running (or stopped)
  Reaped,    // our child had ended; its exit status is collected and its id released
  NotChild,  // not (or no longer) a child of ours
};

// What the table says of one process.
struct ProcessStat {
  // The identity stamp: on Linux the start time in clock ticks since boot. Two
  // processes that share an id over time never share a stamp.
  std::uint64_t start_time = 0;
  // The state letter: 'R' running, 'S'/'D' sleeping, 'T'/'t' stopped, 'Z' zombie,
  // 'X' dead, ...
  char state = 0;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The process with this id, live or zombie; none when no process has the id.
  virtual std::optional<ProcessStat> stat(std::int32_t pid) const = 0;
  std::optional<std::uint64_t> start_time(std::int32_t pid) const {
    auto s = stat(pid);
    return s ? std::optional<std::uint64_t>(s->start_time) : std::nullopt;
  }
  // One signal to one process; true when it was delivered.
  virtual bool signal(std::int32_t pid, Signal signal) = 0;
  // The signal to every process of the run that child `pid` leads, when it was started
  // in a run of its own (common/system/spawn.hpp); false otherwise.
  virtual bool signal_run(std::int32_t /*pid*/, Signal /*signal*/) { return false; }
  // Collects an ended child; with `wait`, waits for it to end first.
  virtual ReapState reap(std::int32_t pid, bool wait) = 0;
  // This program's own process id.
  virtual std::int32_t own_pid() const = 0;
};

// The real table. Stateless; one instance serves the whole program.
class LinuxProcessTable final : public ProcessTable {
 public:
  std::optional<ProcessStat> stat(std::int32_t pid) const override;
  bool signal(std::int32_t pid, Signal signal) override;
  bool signal_run(std::int32_t pid, Signal signal) override;
  ReapState reap(std::int32_t pid, bool wait) override;
  std::int32_t own_pid() const override;
};

ProcessTable& linux_process_table();

}  // namespace kt_types::recipe
