#include "common/system/run_limits.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace common::system {

namespace {

// The kernel's struct rlimit64: 64-bit on every architecture, so a bound above 4 GiB
// holds on 32-bit ARM too, where the C library's rlim_t may be 32-bit.
struct Limit64 {
  std::uint64_t current;
  std::uint64_t maximum;
};

// By the system call itself, as everything between fork and exec here.
int set_limit(int resource, std::uint64_t value) noexcept {
  const Limit64 limit{value, value};
  return ::syscall(SYS_prlimit64, 0, resource, &limit, nullptr) == 0 ? 0 : errno;
}

// Writes `text` (a literal: nothing is allocated) to the file at `path`.
int write_text(const char* path, std::string_view text) noexcept {
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC));
  if (fd < 0) return errno;
  const long n = ::syscall(SYS_write, fd, text.data(), text.size());
  const int error = n == static_cast<long>(text.size()) ? 0 : (n < 0 ? errno : EIO);
  ::syscall(SYS_close, fd);
  return error;
}

constexpr const char* kOwnOomScore = "/proc/self/oom_score_adj";

}  // namespace

std::uint64_t half_of_physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2;
}

std::expected<std::optional<int>, io::Error> lower_own_oom_score() {
  if (::geteuid() != 0) return std::optional<int>();
  const int fd = ::open(kOwnOomScore, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io::Error::os(errno));
  char text[16] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  const int read_error = errno;
  ::close(fd);
  if (n <= 0) return std::unexpected(io::Error::os(n < 0 ? read_error : EIO));
  int current = 0;
  const char* start = text;
  if (*start == '+') ++start;  // from_chars takes no plus sign
  if (std::from_chars(start, text + n, current).ec != std::errc()) return std::unexpected(io::Error::os(EIO));
  if (current <= kControllerOomScoreAdj) return std::optional<int>();
  const std::string wanted = std::to_string(kControllerOomScoreAdj);
  // Lowering takes CAP_SYS_RESOURCE, which a container's root may lack: it may not.
  if (const int error = write_text(kOwnOomScore, wanted); error == EACCES || error == EPERM)
    return std::optional<int>();
  else if (error != 0)
    return std::unexpected(io::Error::os(error));
  return std::optional<int>(kControllerOomScoreAdj);
}

namespace detail {

int set_run_limits(const RunLimits& limits) noexcept {
  if (int e = set_limit(RLIMIT_NPROC, limits.processes); e != 0) return e;
  if (limits.memory_bytes > 0) {
    if (int e = set_limit(RLIMIT_DATA, limits.memory_bytes); e != 0) return e;
  }
  if (limits.file_bytes > 0) {
    if (int e = set_limit(RLIMIT_FSIZE, limits.file_bytes); e != 0) return e;
    // An ignored signal stays so across exec.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGXFSZ, &ignore, nullptr) != 0) return errno;
  }
  // The system call gives 20 less the nice value (1 to 40), never a negative number.
  const long priority = ::syscall(SYS_getpriority, PRIO_PROCESS, 0);
  if (priority < 0) return errno;
  const int own_nice = 20 - static_cast<int>(priority);
  const int nice = std::clamp(own_nice + kRecipeNice, kRecipeNice, 19);
  if (::syscall(SYS_setpriority, PRIO_PROCESS, 0, nice) != 0) return errno;
  return 0;
}

int set_run_oom_score() noexcept {
  // Raising one's own score needs no privilege; as root the kernel also keeps the
  // recipe from lowering it again.
  static_assert(kRecipeOomScoreAdj == 1000, "the text written below");
  return write_text(kOwnOomScore, "1000");
}

}  // namespace detail

}  // namespace common::system
