#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "common/system/proc_stat.hpp"
#include "kt_types/recipe/process.hpp"

#include "common/system/spawn.hpp"

namespace kt_types::recipe {

std::optional<ProcessStat> LinuxProcessTable::stat(std::int32_t pid) const {
  const auto stat = common::system::read_proc_stat(static_cast<pid_t>(pid));
  if (!stat) return std::nullopt;
  return ProcessStat{stat->start_time, stat->state};
}

namespace {

int signal_number(Signal s) { return s == Signal::Stop ? SIGSTOP : s == Signal::Continue ? SIGCONT : SIGKILL; }

}  // namespace

bool LinuxProcessTable::signal(std::int32_t pid, Signal s) {
  if (pid <= 0) return false;  // 0 and negative ids address process groups
  return ::kill(static_cast<pid_t>(pid), signal_number(s)) == 0;
}

bool LinuxProcessTable::signal_run(std::int32_t pid, Signal s) {
  return pid > 0 && common::system::signal_run(static_cast<pid_t>(pid), signal_number(s));
}

// Through spawn's own wait: a child started in a run of its own is reaped by its init.
ReapState LinuxProcessTable::reap(std::int32_t pid, bool wait) {
  if (pid <= 0) return ReapState::NotChild;
  if (wait) return common::system::wait_child(static_cast<pid_t>(pid)) ? ReapState::Reaped : ReapState::NotChild;
  const auto status = common::system::try_wait(static_cast<pid_t>(pid));
  if (!status) return ReapState::NotChild;
  return *status ? ReapState::Reaped : ReapState::Running;
}

std::int32_t LinuxProcessTable::own_pid() const { return static_cast<std::int32_t>(::getpid()); }

ProcessTable& linux_process_table() {
  // Never destroyed: run-state records destroyed during exit still reap through it.
  alignas(LinuxProcessTable) static unsigned char storage[sizeof(LinuxProcessTable)];
  static LinuxProcessTable* const table = new (storage) LinuxProcessTable;
  return *table;
}

}  // namespace kt_types::recipe
