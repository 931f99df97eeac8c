#include "kt_util/process.hpp"

#include <signal.h>
#include <sys/types.h>

#include <limits>

namespace kt_util::process {
namespace {

bool send_signal(std::int64_t pid, int signal) {
  // A pid_t is 32 bits on every Linux target; a larger id would wrap into the
  // group-wide or broadcast forms when narrowed.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), signal) == 0;
}

}  // namespace

bool pause_process_by_pid(std::int64_t pid) { return send_signal(pid, SIGSTOP); }
bool resume_process_by_pid(std::int64_t pid) { return send_signal(pid, SIGCONT); }
bool kill_process_by_pid(std::int64_t pid) { return send_signal(pid, SIGKILL); }

}  // namespace kt_util::process
