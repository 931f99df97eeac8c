#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "common/system/proc_stat.hpp"
#include "kt_types/recipe/process.hpp"

namespace kt_types::recipe {

std::optional<ProcessStat> LinuxProcessTable::stat(std::int32_t pid) const {
  const auto stat = common::system::read_proc_stat(static_cast<pid_t>(pid));
  if (!stat) return std::nullopt;
  return ProcessStat{stat->start_time, stat->state};
}

bool LinuxProcessTable::signal(std::int32_t pid, Signal s) {
  if (pid <= 0) return false;  // 0 and negative ids address process groups
  const int number = s == Signal::Stop ? SIGSTOP : s == Signal::Continue ? SIGCONT : SIGKILL;
  return ::kill(static_cast<pid_t>(pid), number) == 0;
}

ReapState LinuxProcessTable::reap(std::int32_t pid, bool wait) {
  if (pid <= 0) return ReapState::NotChild;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, wait ? 0 : WNOHANG);
    if (r == pid) return ReapState::Reaped;
    if (r == 0) return ReapState::Running;
    if (errno != EINTR) return ReapState::NotChild;
  }
}

std::int32_t LinuxProcessTable::own_pid() const { return static_cast<std::int32_t>(::getpid()); }

ProcessTable& linux_process_table() {
  // Never destroyed: run-state records destroyed during exit still reap through it.
  alignas(LinuxProcessTable) static unsigned char storage[sizeof(LinuxProcessTable)];
  static LinuxProcessTable* const table = new (storage) LinuxProcessTable;
  return *table;
}

}  // namespace kt_types::recipe
