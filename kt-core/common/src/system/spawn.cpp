#include "common/system/spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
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
#include <cstring>
#include <fstream>
#include <memory>
#include <iterator>
#include <string_view>

#include "common/fs/beneath.hpp"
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

// Whether a forked child may set its run's limits before its confinement: as root, or
// while dumpable (its own /proc files are then its own). Only an unprivileged program
// that made itself undumpable (the namespaces mechanism) is not; its child is dumpable
// again in the user namespace its confinement enters, which hides no /proc.
bool limits_before_confinement() noexcept {
  return ::geteuid() == 0 || ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1;
}

int set_all_run_limits(const RunLimits& limits) noexcept {
  if (const int error = detail::set_run_limits(limits); error != 0) return error;
  return detail::set_run_oom_score();
}

// Writes the failed step's errno to the parent and ends the child.
[[noreturn]] void fail_in_child(int pipe_fd, int error) {
  (void)!::write(pipe_fd, &error, sizeof error);
  detail::exit_cloned(127);
}

std::expected<pid_t, io::Error> spawn_contained(const SpawnRequest& request, const std::array<int, 3>& sources,
                                                const std::vector<char*>& argv, char** child_env,
                                                const std::vector<std::string>& programs,
                                                detail::PreparedConfinement& prepared);
void add_run(pid_t pid, pid_t init, const std::filesystem::path& remove_when_reaped,
             std::vector<detail::KeptMode> kept_modes);

// The confined start: fork, set up the child as posix_spawn would plus the confinement,
// exec. The child reports a failed step's errno over a close-on-exec pipe, so an exec
// that succeeded reads as end of file.
std::expected<pid_t, io::Error> spawn_confined(const SpawnRequest& request, const std::array<int, 3>& sources,
                                               const std::vector<char*>& argv, char** child_env) {
  const auto programs = program_candidates(request.argv.front(), request.search_path);
  auto prepared = detail::prepare(*request.confinement);
  if (!prepared) return std::unexpected(prepared.error());
  if (detail::own_pid_namespace(**prepared))
    return spawn_contained(request, sources, argv, child_env, programs, **prepared);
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
    // Set while the child may still write its own /proc files (limits_before_confinement);
    // else once its confinement made it dumpable again.
    const bool limits_first = limits_before_confinement();
    if (request.limits && limits_first) {
      if (const int error = set_all_run_limits(*request.limits); error != 0) fail_in_child(out, error);
    }
    if (const int error = detail::apply_in_child(**prepared); error != 0) fail_in_child(out, error);
    if (request.limits && !limits_first) {
      if (const int error = set_all_run_limits(*request.limits); error != 0) fail_in_child(out, error);
    }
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
  if (n <= 0) {
    auto kept_modes = detail::take_kept_modes(**prepared);
    if (!request.remove_when_reaped.empty() || !kept_modes.empty())
      add_run(pid, pid, request.remove_when_reaped, std::move(kept_modes));
    return pid;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(io::Error::os(child_error));
}

// A run below an init of ours: its recipe process (the id callers know) and the init,
// which is this program's child and reaped in its stead, and the folder removed when
// the run is reaped.
struct Run {
  pid_t init = -1;
  std::filesystem::path remove_when_reaped;
  // The kept folders of the run, their modes put back when it is reaped.
  std::shared_ptr<const std::vector<detail::KeptMode>> kept_modes;
};

class RunRegistry {
 public:
  void add(pid_t pid, Run run) {
    std::lock_guard lock(mutex_);
    runs_[pid] = std::move(run);
  }
  std::optional<Run> find(pid_t pid) {
    std::lock_guard lock(mutex_);
    const auto it = runs_.find(pid);
    if (it == runs_.end()) return std::nullopt;
    return it->second;
  }
  // The run of `pid` is over (its init reaped, by us or by whoever took it): it is
  // forgotten, so that no later call signals or waits for an id the system may give to
  // another process. Its folder, if any, is given back for removal.
  // The modes the run set on its kept folders are put back here, outside the lock.
  std::filesystem::path reaped(pid_t pid) {
    std::filesystem::path folder;
    std::shared_ptr<const std::vector<detail::KeptMode>> kept_modes;
    {
      std::lock_guard lock(mutex_);
      const auto it = runs_.find(pid);
      if (it == runs_.end()) return {};
      folder = std::move(it->second.remove_when_reaped);
      kept_modes = std::move(it->second.kept_modes);
      runs_.erase(it);
    }
    if (kept_modes) detail::put_back_modes(*kept_modes);
    return folder;
  }
  // Folders of ended runs wait here for remove_ended_run_folders: their removal walks
  // whatever the recipe left, which must not happen under a caller's lock.
  void defer_removal(std::filesystem::path folder) {
    if (folder.empty()) return;
    std::lock_guard lock(mutex_);
    ended_folders_.push_back(std::move(folder));
  }
  std::vector<std::filesystem::path> take_ended_folders() {
    std::lock_guard lock(mutex_);
    return std::exchange(ended_folders_, {});
  }

 private:
  std::mutex mutex_;
  std::unordered_map<pid_t, Run> runs_;
  // At most one per run ended since the last removal.
  std::vector<std::filesystem::path> ended_folders_;
};

// Walked from descriptors: without a PID namespace a detached process of the run may
// still be changing it.
void remove_run_folder(const std::filesystem::path& folder) {
  if (!folder.empty()) (void)fs::beneath::remove_entry(folder);
}

RunRegistry& run_registry() {
  static RunRegistry registry;
  return registry;
}

// The messages of a confined start on its report socket: a failed step's errno, or
// this from the recipe child, whose credentials give its process id as this program
// numbers it (the kernel translates it out of the child's PID namespace).
constexpr int kStartedMessage = 0;

// What the init of a run passes on: the program asks with SIGTSTP (stop every process
// of the run) and SIGCONT (continue them); SIGCHLD tells it of ended children. A run
// ends with its recipe process: the init then exits, and the kernel kills every process
// left in the namespace.
[[noreturn]] void run_init(pid_t recipe) {
  sigset_t waited;
  sigemptyset(&waited);
  for (const int sig : {SIGCHLD, SIGTSTP, SIGCONT}) sigaddset(&waited, sig);
  for (;;) {
    const int sig = ::sigwaitinfo(&waited, nullptr);
    if (sig == SIGTSTP) (void)::kill(-1, SIGSTOP);  // every process of the namespace but this one
    if (sig == SIGCONT) (void)::kill(-1, SIGCONT);
    for (;;) {
      int status = 0;
      const pid_t ended = ::waitpid(-1, &status, WNOHANG);
      if (ended <= 0) break;
      if (ended != recipe) continue;
      detail::exit_cloned(WIFEXITED(status) ? WEXITSTATUS(status)
                                            : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
    }
  }
}

// Closes every descriptor above standard error but `keep` (ascending, -1s skipped).
int close_all_but(std::array<int, 2> keep) noexcept {
  if (keep[0] > keep[1]) std::swap(keep[0], keep[1]);
  unsigned from = STDERR_FILENO + 1;
  for (const int fd : keep) {
    if (fd < static_cast<int>(from)) continue;
    if (static_cast<unsigned>(fd) > from && ::close_range(from, static_cast<unsigned>(fd) - 1, 0) != 0) return errno;
    from = static_cast<unsigned>(fd) + 1;
  }
  return ::close_range(from, ~0U, 0) != 0 ? errno : 0;
}

// The contained start: the program clones the init into new namespaces; the init sets
// them up, takes the recipe's standard streams, closes every other descriptor of this
// program, and starts the recipe child, which restricts itself, reports its id and
// execs. Failures come back as in spawn_confined; the id given back is the recipe
// child's.
std::expected<pid_t, io::Error> spawn_contained(const SpawnRequest& request, const std::array<int, 3>& sources,
                                                const std::vector<char*>& argv, char** child_env,
                                                const std::vector<std::string>& programs,
                                                detail::PreparedConfinement& prepared) {
  int report[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, report) != 0) return std::unexpected(io::Error::os(errno));
  fs::UniqueFd report_read(report[0]);
  fs::UniqueFd report_write(report[1]);
  const int on = 1;
  if (::setsockopt(report_read.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
    return std::unexpected(io::Error::os(errno));

  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t init = detail::clone_process(detail::namespace_clone_flags(prepared));
  if (init == 0) {
    // Pid 1 of the run. Every signal stays blocked here: the init waits for the ones it
    // acts on.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
    const int out = report_write.get();
    if (const int error = detail::enter_in_init(prepared); error != 0) fail_in_child(out, error);
    // Set here, while the init may still write its own /proc files, for the recipe child
    // and everything it starts to inherit. The OOM killer may then take the init first,
    // which ends the whole run.
    if (request.limits) {
      if (const int error = detail::set_run_oom_score(); error != 0) fail_in_child(out, error);
    }
    for (int target = 0; target < 3; ++target) {
      const int fd = sources[static_cast<std::size_t>(target)];
      if (fd >= 0 && ::dup2(fd, target) < 0) fail_in_child(out, errno);
    }
    // The program's sockets and files must not live on in a run (a client's connection
    // would stay open, a listening socket stay bound): this process never execs.
    if (const int error = close_all_but({out, detail::kept_descriptor(prepared)}); error != 0)
      fail_in_child(out, error);
    // A process of the run may share this one's account: it must not trace it or read
    // its memory, a copy of the program's.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fail_in_child(out, errno);
    const pid_t recipe = detail::clone_process(0);
    if (recipe == 0) {
      const int started = kStartedMessage;
      if (::send(out, &started, sizeof started, MSG_NOSIGNAL) != sizeof started) fail_in_child(out, errno);
      if (request.own_process_group && ::setpgid(0, 0) != 0) fail_in_child(out, errno);
      // In the recipe child only: the init keeps this program's priority, so a busy run
      // does not slow its e-stop.
      if (request.limits) {
        if (const int error = detail::set_run_limits(*request.limits); error != 0) fail_in_child(out, error);
      }
      if (const int error = detail::restrict_in_child(prepared); error != 0) fail_in_child(out, error);
      if (!request.working_dir.empty() && ::chdir(request.working_dir.c_str()) != 0) fail_in_child(out, errno);
      if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail_in_child(out, errno);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int exec_error = ENOENT;
      for (const auto& program : programs) {
        ::execve(program.c_str(), argv.data(), child_env);
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) fail_in_child(out, errno);
        if (errno == EACCES) exec_error = EACCES;
      }
      fail_in_child(out, exec_error);
    }
    if (recipe < 0) fail_in_child(out, errno);
    ::close(out);
    if (const int kept = detail::kept_descriptor(prepared); kept >= 0) ::close(kept);
    run_init(recipe);
  }
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (init < 0) return std::unexpected(io::Error::os(clone_error));
  report_write.reset();

  const auto fail = [&](int error) -> std::expected<pid_t, io::Error> {
    ::kill(init, SIGKILL);
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(io::Error::os(error));
  };
  std::optional<pid_t> recipe;
  for (;;) {
    int message = -1;
    iovec part{&message, sizeof message};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(report_read.get(), &header, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;  // every end closed: the recipe child has exec'd, or all have died
    if (n != sizeof message) return fail(EPROTO);
    if (message != kStartedMessage) return fail(message > 0 ? message : EIO);
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      recipe = credentials.pid;
    }
  }
  if (!recipe || *recipe <= 0) return fail(ECHILD);
  add_run(*recipe, init, request.remove_when_reaped, detail::take_kept_modes(prepared));
  return *recipe;
}

void add_run(pid_t pid, pid_t init, const std::filesystem::path& remove_when_reaped,
             std::vector<detail::KeptMode> kept_modes) {
  run_registry().add(pid, Run{init, remove_when_reaped,
                              std::make_shared<const std::vector<detail::KeptMode>>(std::move(kept_modes))});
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
    // The init of a run is this program's child, and the parent of whatever the recipe
    // detached: it stands for the same recipe. Unreaped, it is still there to be stamped
    // even when the recipe has ended already (and was reaped by the init): it must be on
    // record all the same, or the orphan reaper would take its exit from its owner.
    const auto run = pid ? run_registry().find(*pid) : std::nullopt;
    const auto init_start = run && run->init != *pid ? process_start_time(run->init) : std::nullopt;
    std::lock_guard lock(mutex_);
    --starting_;
    if (!start && !init_start) return;  // not started, or gone already
    // Bounded by the children alive: the records of ended ones go first.
    if (records_.size() >= kPruneAt) std::erase_if(records_, [](const auto& entry) {
        return process_start_time(entry.first) != entry.second.start_time;
      });
    if (start) records_[*pid] = SpawnedRecord{*start, SpawnedChild{recipe_user}};
    if (init_start) records_[run->init] = SpawnedRecord{*init_start, SpawnedChild{std::move(recipe_user)}};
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

namespace {

std::expected<std::optional<int>, io::Error> wait_for(pid_t pid, bool block) {
  const auto run = run_registry().find(pid);
  const pid_t waited_for = run ? run->init : pid;
  for (;;) {
    int status = 0;
    const pid_t waited = ::waitpid(waited_for, &status, block ? 0 : WNOHANG);
    if (waited == waited_for) {
      if (run) {
        // A blocking caller waits for the whole end, its folder's removal included;
        // the others leave it to remove_ended_run_folders.
        auto folder = run_registry().reaped(pid);
        if (block) remove_run_folder(folder);
        else run_registry().defer_removal(std::move(folder));
      }
      return std::optional<int>(status);
    }
    if (waited == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // Not our child (any more): whoever reaped the init ended the run.
    if (run && errno == ECHILD) run_registry().defer_removal(run_registry().reaped(pid));
    return std::unexpected(io::Error::os(errno));
  }
}

}  // namespace

std::expected<std::optional<int>, io::Error> try_wait(pid_t pid) { return wait_for(pid, false); }

std::size_t remove_ended_run_folders() {
  const auto folders = run_registry().take_ended_folders();
  for (const auto& folder : folders) remove_run_folder(folder);
  return folders.size();
}

std::expected<int, io::Error> wait_child(pid_t pid) {
  auto status = wait_for(pid, true);
  if (!status) return std::unexpected(status.error());
  return status->value_or(0);
}

bool signal_run(pid_t pid, int sig) {
  const auto run = run_registry().find(pid);
  if (!run || run->init == pid) return false;
  switch (sig) {
    case SIGSTOP: return ::kill(run->init, SIGTSTP) == 0;
    case SIGCONT: return ::kill(run->init, SIGCONT) == 0;
    case SIGKILL: return ::kill(run->init, SIGKILL) == 0;
    default: return false;
  }
}

namespace {

// The "NSpid:" line of a process's status: its id in each PID namespace it is in, this
// program's first, its own last.
std::vector<pid_t> namespace_ids(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("NSpid:")) continue;
    std::string_view rest = std::string_view(line).substr(6);
    while (!rest.empty()) {
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      pid_t value = 0;
      const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
      if (ec != std::errc()) break;
      out.push_back(value);
      rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    }
    break;
  }
  return out;
}

// The ids in `text`, a /proc children file ("12 34 ").
void append_ids(std::string_view text, std::vector<pid_t>& out) {
  while (!text.empty()) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    pid_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc()) break;
    out.push_back(value);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  }
}

// The children of process `pid`, from the children file of each of its threads (a
// thread's children are listed with it); at most `budget` files are read.
std::vector<pid_t> children_of(pid_t pid, std::size_t& budget) {
  std::vector<pid_t> out;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end && budget > 0; it.increment(ec)) {
    --budget;
    std::ifstream file(it->path() / "children");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    append_ids(text, out);
  }
  return out;
}

// Calls `visit` with every descendant of `root` (depth first), reading at most `budget`
// /proc files, until it answers false.
template <class Visit>
void for_each_descendant(pid_t root, std::size_t& budget, Visit visit) {
  std::vector<pid_t> next{root};
  while (!next.empty() && budget > 0) {
    const pid_t at = next.back();
    next.pop_back();
    for (const pid_t child : children_of(at, budget)) {
      if (budget == 0) return;
      --budget;
      if (!visit(child)) return;
      next.push_back(child);
    }
  }
}

// How many /proc files one translation reads at most: a recipe may name any id, as often
// as it likes, so the cost is bounded by its own run, never by the host's process table.
constexpr std::size_t kMaxRunWalk = 512;

}  // namespace

std::optional<pid_t> outer_pid(pid_t member, pid_t inner) {
  const auto member_ids = namespace_ids(member);
  if (member_ids.size() < 2) return std::nullopt;  // in this program's namespace
  if (member_ids.back() == inner) return member;
  // Else only a run of ours is looked through, down from its init: its processes are
  // the init's descendants, the detached ones included.
  const auto run = run_registry().find(member);
  if (!run || run->init == member || inner <= 0) return std::nullopt;
  std::size_t budget = kMaxRunWalk;
  std::optional<pid_t> found;
  for_each_descendant(run->init, budget, [&](pid_t child) {
    const auto ids = namespace_ids(child);
    if (ids.size() == member_ids.size() && ids.back() == inner) found = child;
    return !found;
  });
  return found;
}

namespace {

// RssAnon plus RssShmem of process `pid`, from its status file; 0 for one that holds no
// memory (a zombie) or is gone.
std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::uint64_t kib = 0;
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("RssAnon:") && !line.starts_with("RssShmem:")) continue;
    std::string_view rest = std::string_view(line).substr(line.find(':') + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::uint64_t value = 0;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), value).ec == std::errc()) kib += value;
  }
  return kib * 1024;
}

}  // namespace

std::optional<RunMemory> run_memory(pid_t pid) {
  const auto run = run_registry().find(pid);
  if (!run) return std::nullopt;
  std::size_t budget = kMaxMemoryWalk;
  RunMemory out;
  if (run->init == pid) {
    // No init of ours: the child is the run's first process.
    const auto first = read_proc_stat(pid);
    if (!first) return std::nullopt;
    out.bytes += resident_bytes(pid);
    ++out.processes;
    --budget;
  }
  for_each_descendant(run->init, budget, [&](pid_t child) {
    out.bytes += resident_bytes(child);
    ++out.processes;
    return true;
  });
  if (out.processes == 0) return std::nullopt;
  return out;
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
  if (!request.env.empty() || request.clear_env) {
    char* none[] = {nullptr};
    env_text = child_environment(request.clear_env ? none : environ, request.env);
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
