// Test helpers for folders another account writes: a python3 process that swaps a name
// between a plain entry and a link in a loop, special files in a file's place, and
// folder chains deeper than any path may name.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace common::test::hostile {

// A python3 child that, until it is stopped (or `seconds` pass), keeps turning `target`
// into a link to `elsewhere` and back: a file holding "plain" (Kind::File), or the folder
// it was, moved aside and back (Kind::Folder).
class Swapper {
 public:
  enum class Kind { File, Folder };
  Swapper(Kind kind, const std::filesystem::path& target, const std::filesystem::path& elsewhere, int seconds = 30) {
    static constexpr const char* kCode = R"(
import os, sys, time
kind, target, other, end = sys.argv[1], sys.argv[2], sys.argv[3], time.time() + float(sys.argv[4])
aside = target + '.aside'
while time.time() < end:
    try:
        if kind == 'file':
            try: os.unlink(aside)
            except OSError: pass
            os.symlink(other, aside); os.replace(aside, target)
            fd = os.open(aside, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
            os.write(fd, b'plain'); os.close(fd); os.replace(aside, target)
        else:
            os.rename(target, aside); os.symlink(other, target)
            os.unlink(target); os.rename(aside, target)
    except OSError:
        pass
)";
    const std::string seconds_text = std::to_string(seconds);
    std::vector<std::string> args = {"python3", "-c", kCode, kind == Kind::File ? "file" : "folder", target.string(),
                                     elsewhere.string(), seconds_text};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Swapper() { stop(); }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  bool running() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Something that is no regular file, made at `path`; false (with `why`) when this
// process may not make it (a device node needs root).
enum class Special { Fifo, Socket, Device };
inline const char* special_name(Special s) {
  switch (s) {
    case Special::Fifo: return "a FIFO";
    case Special::Socket: return "a socket";
    case Special::Device: return "a device node";
  }
  return "?";
}
inline bool make_special(Special s, const std::filesystem::path& path, std::string& why) {
  std::filesystem::create_directories(path.parent_path());
  switch (s) {
    case Special::Fifo:
      if (::mkfifo(path.c_str(), 0666) == 0) return true;
      break;
    case Special::Socket: {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (path.native().size() >= sizeof addr.sun_path) {
        ::close(fd);
        why = "socket path too long";
        return false;
      }
      std::strcpy(addr.sun_path, path.c_str());
      const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (bound) return true;
      break;
    }
    case Special::Device:
      // The same node as /dev/zero: endless bytes to anyone who reads it.
      if (::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 5)) == 0) return true;
      break;
  }
  why = std::string(special_name(s)) + ": " + std::strerror(errno);
  return false;
}

// `levels` nested folders "d" below `top`, made from descriptors: the whole chain is
// longer than a path may be.
inline bool make_chain(const std::filesystem::path& top, int levels) {
  std::filesystem::create_directories(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; fd >= 0 && i < levels; ++i) {
    if (::mkdirat(fd, "d", 0755) != 0) break;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (i + 1 == levels) {
      ::close(fd);
      return true;
    }
  }
  if (fd >= 0) ::close(fd);
  return false;
}

// Runs `body` in a forked child as an account without root's rights (nobody, when this
// process is root), so that a folder of mode 0 cannot be opened; the child's exit status
// is `body`'s. -1 when it is not over by `deadline` (it is killed then), -2 when no
// child could be made.
inline int run_as_another_account(const std::function<int()>& body, std::chrono::milliseconds deadline) {
  const pid_t pid = ::fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(120);
    ::_exit(body());
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int result = -1;
  pollfd p{pidfd, POLLIN, 0};
  if (pidfd >= 0 && ::poll(&p, 1, static_cast<int>(deadline.count())) == 1) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result = WEXITSTATUS(status);
  } else {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  if (pidfd >= 0) ::close(pidfd);
  return result;
}

}  // namespace common::test::hostile
