#include "common/system/spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <unordered_map>
#include <array>
#include <cerrno>
#include <filesystem>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "common/fs/fd.hpp"
#include "common/system/proc_stat.hpp"

extern char** environ;

namespace common::system {
namespace {

struct FileActions {
  posix_spawn_file_actions_t actions;
  int init_error;
  FileActions() : init_error(posix_spawn_file_actions_init(&actions)) {}
  ~FileActions() {
    if (init_error == 0) posix_spawn_file_actions_destroy(&actions);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  int init_error;
  SpawnAttr() : init_error(posix_spawnattr_init(&attr)) {}
  ~SpawnAttr() {
    if (init_error == 0) posix_spawnattr_destroy(&attr);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// The paths a program name may stand for, in PATH's order, made here because the
// confined child may only make async-signal-safe calls; the child tries them in turn as
// execvp would (a candidate the child's account may not run is passed over).
std::vector<std::string> program_candidates(const std::string& name, bool search_path) {
  if (!search_path || name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> out;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    out.push_back(std::string(dir.empty() ? "." : dir) + "/" + name);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// Writes the failed step's errno to the parent and ends the child.
[[noreturn]] void fail_in_child(int pipe_fd, int error) {
  (void)!::write(pipe_fd, &error, sizeof error);
  ::_exit(127);
}

// The confined start: fork, set up the child as posix_spawn would plus the confinement,
// exec. The child reports a failed step's errno over a close-on-exec pipe, so an exec
// that succeeded reads as end of file.
std::expected<pid_t, io::Error> spawn_confined(const SpawnRequest& request, const std::array<int, 3>& sources,
                                               const std::vector<char*>& argv, char** child_env) {
  const auto programs = program_candidates(request.argv.front(), request.search_path);
  auto prepared = detail::prepare(*request.confinement);
  if (!prepared) return std::unexpected(prepared.error());
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(io::Error::os(errno));
  fs::UniqueFd report_read(report[0]);
  fs::UniqueFd report_write(report[1]);

  // Blocked over the fork so that no handler of this process runs in the child before
  // the defaults are back.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    const int out = report_write.get();
    if (request.own_process_group && ::setpgid(0, 0) != 0) fail_in_child(out, errno);
    for (int target = 0; target < 3; ++target) {
      const int fd = sources[static_cast<std::size_t>(target)];
      if (fd >= 0 && ::dup2(fd, target) < 0) fail_in_child(out, errno);
    }
    if (const int error = detail::apply_in_child(**prepared); error != 0) fail_in_child(out, error);
    if (!request.working_dir.empty() && ::chdir(request.working_dir.c_str()) != 0) fail_in_child(out, errno);
    // Marked rather than closed, so that the report pipe lives until exec.
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail_in_child(out, errno);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int exec_error = ENOENT;
    for (const auto& program : programs) {
      ::execve(program.c_str(), argv.data(), child_env);
      if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) fail_in_child(out, errno);
      if (errno == EACCES) exec_error = EACCES;
    }
    fail_in_child(out, exec_error);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(io::Error::os(fork_error));
  report_write.reset();
  int child_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(io::Error::os(child_error));
}

// The start time of process `pid`; none when it is gone.
std::optional<std::uint64_t> process_start_time(pid_t pid) {
  const auto stat = read_proc_stat(pid);
  return stat ? std::optional<std::uint64_t>(stat->start_time) : std::nullopt;
}

struct SpawnedRecord {
  std::uint64_t start_time;
  SpawnedChild child;
};

class SpawnedRegistry {
 public:
  // Brackets a start: no orphan is reaped meanwhile, since the new child is not on
  // record until the start returns and may have ended already.
  void begin_start() {
    std::lock_guard lock(mutex_);
    ++starting_;
  }
  void end_start(std::optional<pid_t> pid, std::optional<std::string> recipe_user) {
    const auto start = pid ? process_start_time(*pid) : std::nullopt;
    std::lock_guard lock(mutex_);
    --starting_;
    if (!start) return;  // not started, or gone already
    // Bounded by the children alive: the records of ended ones go first.
    if (records_.size() >= kPruneAt) std::erase_if(records_, [](const auto& entry) {
        return process_start_time(entry.first) != entry.second.start_time;
      });
    records_[*pid] = SpawnedRecord{*start, SpawnedChild{std::move(recipe_user)}};
  }

  std::size_t reap_adopted() {
    std::lock_guard lock(mutex_);
    if (starting_ > 0) return 0;
    const pid_t self = ::getpid();
    std::size_t reaped = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().native();
      pid_t pid = 0;
      const auto [last, parse_ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (parse_ec != std::errc() || last != name.data() + name.size()) continue;
      // State, parent and start time from one read.
      const auto stat = read_proc_stat(pid);
      if (!stat || stat->state != 'Z' || stat->parent != self) continue;
      const auto it_record = records_.find(pid);
      if (it_record != records_.end() && stat->start_time == it_record->second.start_time) continue;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) ++reaped;
    }
    return reaped;
  }

  std::optional<SpawnedChild> find(pid_t pid) {
    std::optional<SpawnedRecord> record;
    {
      std::lock_guard lock(mutex_);
      const auto it = records_.find(pid);
      if (it == records_.end()) return std::nullopt;
      record = it->second;
    }
    if (process_start_time(pid) != record->start_time) return std::nullopt;
    return record->child;
  }

 private:
  static constexpr std::size_t kPruneAt = 64;
  std::mutex mutex_;
  std::size_t starting_ = 0;
  std::unordered_map<pid_t, SpawnedRecord> records_;
};

SpawnedRegistry& spawned_registry() {
  static SpawnedRegistry registry;
  return registry;
}

}  // namespace

std::optional<SpawnedChild> spawned_child(pid_t pid) { return spawned_registry().find(pid); }

std::size_t reap_adopted_orphans() { return spawned_registry().reap_adopted(); }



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

std::expected<std::optional<int>, io::Error> try_wait(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) return std::optional<int>(status);
    if (waited == 0) return std::nullopt;
    if (errno != EINTR) return std::unexpected(io::Error::os(errno));
  }
}

static std::expected<pid_t, io::Error> spawn_unrecorded(const SpawnRequest& request) {
  if (request.argv.empty()) return std::unexpected(io::Error::os(EINVAL));

  // The child's streams are set up by dup2 in order 0, 1, 2. A source numbered 0 to 2
  // (this process may run with a standard stream closed) could be overwritten by an
  // earlier dup2, so such a source is first copied above the standard streams; the
  // copies live until the child has its own.
  const std::array<int, 3> given{request.stdin_fd, request.stdout_fd, request.stderr_fd};
  std::array<fs::UniqueFd, 3> moved;
  std::array<int, 3> sources = given;
  for (int target = 0; target < 3; ++target) {
    const int fd = given[static_cast<std::size_t>(target)];
    if (fd < 0 || fd > STDERR_FILENO || fd == target) continue;
    moved[static_cast<std::size_t>(target)].reset(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved[static_cast<std::size_t>(target)].valid()) return std::unexpected(io::Error::os(errno));
    sources[static_cast<std::size_t>(target)] = moved[static_cast<std::size_t>(target)].get();
  }

  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  for (const auto& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The inherited environment as it stands, unless variables are set over it.
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  char** child_env = environ;
  if (!request.env.empty()) {
    env_text = child_environment(environ, request.env);
    envp.reserve(env_text.size() + 1);
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    child_env = envp.data();
  }

  if (request.confinement) return spawn_confined(request, sources, argv, child_env);

  FileActions actions;
  int rc = actions.init_error;
  for (int target = 0; target < 3 && rc == 0; ++target) {
    const int fd = sources[static_cast<std::size_t>(target)];
    if (fd >= 0) rc = posix_spawn_file_actions_adddup2(&actions.actions, fd, target);
  }
  // Closed in the child, not marked close-on-exec here: marking races with every
  // thread that opens a descriptor meanwhile.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1);
  if (rc == 0 && !request.working_dir.empty())
    rc = posix_spawn_file_actions_addchdir_np(&actions.actions, request.working_dir.c_str());
  if (rc != 0) return std::unexpected(io::Error::os(rc));

  SpawnAttr attr;
  rc = attr.init_error;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr.attr, &all);
  if (rc == 0 && request.own_process_group) {
    rc = posix_spawnattr_setpgroup(&attr.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (rc == 0) rc = posix_spawnattr_setflags(&attr.attr, flags);
  if (rc != 0) return std::unexpected(io::Error::os(rc));

  pid_t pid = -1;
  rc = request.search_path ? posix_spawnp(&pid, argv[0], &actions.actions, &attr.attr, argv.data(), child_env)
                           : posix_spawn(&pid, argv[0], &actions.actions, &attr.attr, argv.data(), child_env);
  if (rc != 0) return std::unexpected(io::Error::os(rc));
  return pid;
}

std::expected<pid_t, io::Error> spawn_process(const SpawnRequest& request) {
  spawned_registry().begin_start();
  auto pid = spawn_unrecorded(request);
  spawned_registry().end_start(pid ? std::optional<pid_t>(*pid) : std::nullopt, request.recipe_user);
  return pid;
}

}  // namespace common::system
