// Starting a child process: the one place where the controller calls posix_spawn, so
// that every child (host programs, the relaunched controller) starts the same way.
//
// The child gets:
// - exactly the standard streams it is given (or this process's own), and no other
//   descriptor: everything above standard error is closed in the child itself, so a
//   descriptor another thread opens without close-on-exec at that very moment (Asio's
//   sockets, a library's files) cannot reach it;
// - default handling for every signal and an empty signal mask;
// - this process's environment with the request's variables set over it in their
//   order (with `clear_env`, those variables only), and this process's working
//   directory unless the request names one.
// - with `confinement`, the view and account that confinement gives (confine.hpp): such
//   a child is forked and set up by our own code before exec rather than by
//   posix_spawn, and a step that fails is reported as the spawn's error. With a PID
//   namespace of its own, the child is started by an init of ours (pid 1 there, this
//   program's child): the id given back is the child's own, as this program numbers
//   it; try_wait and wait_child reap the init in its stead and give the child's exit
//   status (128 plus the signal for one that a signal ended); and signal_run stops,
//   continues or kills every process of the run, detached ones included. When the
//   child's own process ends, the run ends: the kernel kills what is left of it.
// - with `limits` (honoured with `confinement` only), the process, memory, CPU and OOM
//   limits of run_limits.hpp, set in the child before exec: never in this program.
// Every setup step is checked; a failed one starts nothing. Thread-safe.
//
// The caller owns the child and must reap it (try_wait or waitpid) once it has ended,
// or it lingers in the process table as a zombie.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/io.hpp"
#include "common/system/confine.hpp"
#include "common/system/run_limits.hpp"

namespace common::system {

struct SpawnRequest {
  // argv[0] is the program: a path, or with `search_path` a name looked up in PATH.
  std::vector<std::string> argv{};
  bool search_path = false;
  // Descriptors for the child's standard input, output and error; -1 keeps this
  // process's own stream. They may be any number, 0 to 2 included.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child leads a process group of its own (so the whole group can be signalled).
  bool own_process_group = false;
  // The child's working directory; empty: this process's own.
  std::filesystem::path working_dir{};
  // Variables set over the inherited environment, in this order.
  std::vector<std::pair<std::string, std::string>> env{};
  // The child gets `env` only, nothing of this process's environment.
  bool clear_env = false;
  // A folder of the run, removed (links in it not followed) once the child is reaped:
  // by wait_child itself, after try_wait by remove_ended_run_folders.
  std::filesystem::path remove_when_reaped{};
  // What the child may reach of this host; none: everything this process may.
  std::optional<Confinement> confinement{};
  // The user whose recipe the child is; recorded for spawned_child.
  std::optional<std::string> recipe_user{};
  // What the child and everything it starts may take (see above).
  std::optional<RunLimits> limits{};
};

// Starts the child and returns its process id without waiting for it.
std::expected<pid_t, io::Error> spawn_process(const SpawnRequest& request);

// What this process started with spawn_process, as the recipe port needs it: whether
// process `pid` is such a child (the same process: its start time is checked, so a
// process id passed on to another process does not count) and the recipe user it runs
// for. Records of ended children are dropped as new ones come.
struct SpawnedChild {
  std::optional<std::string> recipe_user;
};
std::optional<SpawnedChild> spawned_child(pid_t pid);

// For a child subreaper (prctl PR_SET_CHILD_SUBREAPER): reaps the ended children this
// process adopted, never one that spawn_process started (its owner waits for that one)
// nor any while a start is under way. Returns how many were reaped.
std::size_t reap_adopted_orphans();

// The wait status of an ended child (reaped by this call); none while it runs. A run's
// folder (SpawnRequest::remove_when_reaped) is left to remove_ended_run_folders, since a
// caller of try_wait may hold a lock that stopping a recipe needs.
std::expected<std::optional<int>, io::Error> try_wait(pid_t pid);
// The same, waiting for the child to end, and removing its run's folder.
std::expected<int, io::Error> wait_child(pid_t pid);

// Removes the folders of the runs try_wait reaped (or found reaped by another) since the
// last call, walking what each recipe left there; for a housekeeping thread that holds
// no lock. Returns how many folders it removed.
std::size_t remove_ended_run_folders();

// For a child started in a PID namespace of its own: SIGSTOP, SIGCONT or SIGKILL to
// every process of its run (SIGKILL ends the init, and with it the namespace; the
// other two the init passes on). False for any other child or signal, or when the run
// is gone.
bool signal_run(pid_t pid, int sig);

// Process `inner`, an id as seen inside the PID namespace of process `member`, as this
// program numbers it; none when `member` shares this program's namespace or no process
// of its run has that id. A recipe names itself by the id it sees. Only `member` itself
// and, for a recipe spawn_process started in a run of its own, that run's processes are
// looked at (at most a few hundred /proc files): never the host's whole process table.
std::optional<pid_t> outer_pid(pid_t member, pid_t inner);

// The memory a run holds: its processes' resident anonymous and shared memory (RssAnon
// plus RssShmem: what the kernel cannot drop and read again from a file), a page shared
// by several of them counted in each. The run of `pid` is the child spawn_process started
// (a PID namespace's init itself left out, a copy of this program that holds nothing of
// the run's) and every process below it: with a PID namespace, detached ones included.
// At most kMaxMemoryWalk /proc files are read; none when `pid` is no child spawn_process
// started for a run, or is gone.
struct RunMemory {
  std::uint64_t bytes = 0;
  std::size_t processes = 0;
};
inline constexpr std::size_t kMaxMemoryWalk = 4096;
std::optional<RunMemory> run_memory(pid_t pid);

// The environment a child gets: `inherited` without the names in `env`, then `env` in
// its order, as "NAME=value" texts.
std::vector<std::string> child_environment(char** inherited,
                                           const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace common::system
