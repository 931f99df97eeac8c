// Job-control signals to another process by its process id: the recipe run control pauses,
// resumes and kills recipe processes with these.
//
// Each call is one kill(2). The result is true only when the signal was delivered: an
// unknown process, a process the controller may not signal, or an id out of range gives
// false. Ids of 0 and below are refused without any system call, because kill(2) reads
// them as "every process of a group" or "every process the caller may signal".
#pragma once

#include <cstdint>

namespace kt_util::process {

// Sends SIGSTOP.
bool pause_process_by_pid(std::int64_t pid);
// Sends SIGCONT.
bool resume_process_by_pid(std::int64_t pid);
// Sends SIGKILL.
bool kill_process_by_pid(std::int64_t pid);

}  // namespace kt_util::process
