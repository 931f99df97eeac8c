// Starting a child process: the one place where the controller calls posix_spawn, so
// that every child (host programs, the relaunched controller) starts the same way.
//
// The child gets:
// - exactly the standard streams it is given (or this process's own), and no other
//   descriptor: everything above standard error is closed in the child itself, so a
//   descriptor another thread opens without close-on-exec at that very moment (Asio's
//   sockets, a library's files) cannot reach it;
// - default handling for every signal and an empty signal mask;
// - this process's environment and working directory.
// Every setup step is checked; a failed one starts nothing. Thread-safe.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "common/io.hpp"

namespace common::system {

struct SpawnRequest {
  // argv[0] is the program: a path, or with `search_path` a name looked up in PATH.
  std::vector<std::string> argv;
  bool search_path = false;
  // Descriptors for the child's standard input, output and error; -1 keeps this
  // process's own stream. They may be any number, 0 to 2 included.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child leads a process group of its own (so the whole group can be signalled).
  bool own_process_group = false;
};

// Starts the child and returns its process id without waiting for it.
std::expected<pid_t, io::Error> spawn_process(const SpawnRequest& request);

}  // namespace common::system
