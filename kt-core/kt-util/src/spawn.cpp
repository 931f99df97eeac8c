/*
 * Starts a child process through posix_spawn and polls for its end without blocking. Before the
 * spawn, spawn_process settles the three standard streams, the descriptor actions, the signal
 * state and the environment. The pid it returns is what try_wait takes to collect the exit status.
 * Failures are returned as error codes, not thrown.
 */
#include "kt_util/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "common/fs/fd.hpp"

extern char** environ;

namespace kt_util::spawn {
namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// Ties the action list to its scope. init_error keeps the result of the init call, so the
// destructor never destroys a list that was not set up.
struct FileActions {
  posix_spawn_file_actions_t actions;
  int init_error;
  FileActions() : init_error(posix_spawn_file_actions_init(&actions)) {}
  ~FileActions() {
    if (init_error == 0) posix_spawn_file_actions_destroy(&actions);
  }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  int init_error;
  SpawnAttr() : init_error(posix_spawnattr_init(&attr)) {}
  ~SpawnAttr() {
    if (init_error == 0) posix_spawnattr_destroy(&attr);
  }
};

// A stream the caller gave as 0, 1 or 2 would be overwritten by an earlier dup2 of the
// set-up (a controller started with a standard stream closed); a copy above 2 is safe.
std::expected<int, std::error_code> source_fd(int fd, common::fs::UniqueFd& null_fd, common::fs::UniqueFd& copy) {
  // A negative fd means /dev/null, opened once and shared by the streams that ask for it. If that
  // open itself lands on 0 to 2, the check below copies it higher.
  if (fd < 0) {
    if (!null_fd.valid()) {
      null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!null_fd.valid()) return std::unexpected(errno_code(errno));
    }
    fd = null_fd.get();
  }
  if (fd > STDERR_FILENO) return fd;
  copy.reset(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!copy.valid()) return std::unexpected(errno_code(errno));
  return copy.get();
}

}  // namespace

// Inherited entries come first, minus those whose name appears in env, then the env pairs. With
// PATH=/bin inherited and PATH set to /opt in env, only PATH=/opt remains. A null inherited list
// counts as empty.
std::vector<std::string> child_environment(char** inherited,
                                           const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> out;
  for (char** entry = inherited; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

std::expected<pid_t, std::error_code> spawn_process(const SpawnRequest& request) {
  if (request.argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));

  // These own the opened and copied descriptors, so they must live until posix_spawnp has
  // returned; sources holds bare numbers.
  common::fs::UniqueFd null_fd;
  common::fs::UniqueFd copies[3];
  const int wanted[3] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};
  int sources[3];
  for (int i = 0; i < 3; ++i) {
    auto fd = source_fd(wanted[i], null_fd, copies[i]);
    if (!fd) return std::unexpected(fd.error());
    sources[i] = *fd;
  }

  FileActions actions;
  if (actions.init_error != 0) return std::unexpected(errno_code(actions.init_error));
  int rc = 0;
  // The actions run in the child in the order added: closing from 3 upward before these dup2 calls
  // would destroy their sources.
  for (int i = 0; i < 3 && rc == 0; ++i) rc = posix_spawn_file_actions_adddup2(&actions.actions, sources[i], i);
  // Descriptors other threads opened without close-on-exec must not reach the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1);
  if (rc == 0 && !request.working_dir.empty())
    rc = posix_spawn_file_actions_addchdir_np(&actions.actions, request.working_dir.c_str());
  if (rc != 0) return std::unexpected(errno_code(rc));

  SpawnAttr attr;
  if (attr.init_error != 0) return std::unexpected(errno_code(attr.init_error));
  // A signal mask and ignored signals survive exec, so the child gets an empty mask and default
  // handling whatever the calling thread had set.
  sigset_t empty_mask;
  sigset_t all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  rc = posix_spawnattr_setsigmask(&attr.attr, &empty_mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr.attr, &all_signals);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return std::unexpected(errno_code(rc));

  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  for (const auto& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(environ, request.env);
  // envp points into the strings of env_text, which must stay unchanged until the spawn call.
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // A program name without a slash is searched for in PATH. The call returns its error number
  // directly, so errno is not read.
  rc = posix_spawnp(&pid, argv[0], &actions.actions, &attr.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(errno_code(rc));
  return pid;
}

// Gives nullopt while the child runs, and the raw wait status once it has ended, to be read with
// WIFEXITED and similar macros. That success reaps the child, so the pid must not be waited for
// again.
std::expected<std::optional<int>, std::error_code> try_wait(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) return std::optional<int>(status);
    if (waited == 0) return std::nullopt;
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
}

}  // namespace kt_util::spawn
