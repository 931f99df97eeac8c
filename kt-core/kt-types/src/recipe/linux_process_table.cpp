#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "kt_types/recipe/process.hpp"

namespace kt_types::recipe {

std::optional<ProcessStat> LinuxProcessTable::stat(std::int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  if (!file) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string& stat = text;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so fields are
  // counted from the last ')'. The start time is field 22; the state, field 3, is the
  // first after it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  const char state = stat[close + 2];
  std::size_t pos = close + 1;
  for (int field = 3; field < 22; ++field) {
    pos = stat.find(' ', pos + 1);
    if (pos == std::string::npos) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  const char* begin = stat.data() + pos + 1;
  const auto [end, ec] = std::from_chars(begin, stat.data() + stat.size(), ticks);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return ProcessStat{ticks, state};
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
