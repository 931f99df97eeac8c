// Starting a long-lived child process (a recipe) that runs beside the controller, as
// opposed to CommandRunner's host programs, which are run to their end.
//
// The program runs without a shell, from an argument vector. It gets default handling
// for every signal and an empty signal mask (the controller's own must not leak into
// it), the given working directory, the inherited environment with the given variables
// set over it in their order, the given descriptors as its standard streams, and no
// other descriptor of the controller.
//
// The child stays in the controller's process group. The caller owns it: it must reap it
// (try_wait) once it has ended, or it lingers in the process table as a zombie.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kt_util::spawn {

struct SpawnRequest {
  // argv[0] is the program: a path, or a bare name looked up on PATH.
  std::vector<std::string> argv;
  std::filesystem::path working_dir;  // empty: the controller's own
  std::vector<std::pair<std::string, std::string>> env;
  // Descriptors for the child's standard streams; -1 gives it /dev/null. They are
  // duplicated, not taken: the caller closes its own copies.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// The child's process id, or why it could not be started (the program or the working
// directory missing, not executable, ...).
std::expected<pid_t, std::error_code> spawn_process(const SpawnRequest& request);

// The wait status of an ended child (reaped by this call), none while it runs.
std::expected<std::optional<int>, std::error_code> try_wait(pid_t pid);

// The environment a child gets: the inherited one without the names in `env`, then
// `env` in its order, as "NAME=value" texts.
std::vector<std::string> child_environment(char** inherited, const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace kt_util::spawn
