#include "kt_util/posix_command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <utility>

#include "common/fs/fd.hpp"
#include "common/system/spawn.hpp"

namespace kt_util {
namespace {

using Clock = std::chrono::steady_clock;

std::error_code errno_code(int e = errno) { return {e, std::system_category()}; }

using Fd = common::fs::UniqueFd;

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// One output stream of the child, read into a capped buffer.
struct OutputSink {
  Fd fd;
  std::string* text;
  bool* truncated;
  std::size_t limit;

  // Reads what is there; false on a read error. Closes the descriptor at end of stream.
  bool drain() {
    std::array<char, 4096> buffer;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        const std::size_t room = limit > text->size() ? limit - text->size() : 0;
        const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
        text->append(buffer.data(), keep);
        if (keep < static_cast<std::size_t>(n)) *truncated = true;
        continue;
      }
      if (n == 0) {
        fd.reset();
        return true;
      }
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }
};

// The child's standard input: the rest of the text still to send.
struct InputSource {
  Fd fd;
  std::string_view rest;

  // Sends what the socket takes now; closes it when everything is sent or the child has
  // stopped reading (a child may exit without reading its input: not an error).
  void pump() {
    while (!rest.empty()) {
      // MSG_NOSIGNAL: a child that closed its input must not raise SIGPIPE in the
      // controller. This is why the input is a socket pair rather than a pipe.
      const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      break;  // EPIPE, ECONNRESET, ...: the child will not read more
    }
    fd.reset();
  }
};

int poll_timeout_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

void fill_status(int status, CommandOutput& out) {
  if (WIFSIGNALED(status)) {
    out.exit_code = -1;
    out.term_signal = WTERMSIG(status);
  } else {
    out.exit_code = WEXITSTATUS(status);
    out.term_signal = 0;
  }
}

// Waits for the child without a deadline; used after it was sent SIGKILL.
void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void kill_group(pid_t pid) {
  // The child leads its own process group; killing the group also stops what it started
  // (sudo's own child keeps running when only sudo is killed).
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

std::expected<CommandOutput, CommandError> PosixCommandRunner::run(const CommandRequest& request) {
  const std::string program = request.argv.empty() ? std::string() : request.argv.front();
  auto fail = [&](CommandError::Kind kind, std::error_code code) {
    return std::unexpected(CommandError{kind, program, code});
  };
  if (!enabled_) return fail(CommandError::Kind::Disabled, std::make_error_code(std::errc::operation_not_permitted));
  if (request.argv.empty()) return fail(CommandError::Kind::Spawn, std::make_error_code(std::errc::invalid_argument));

  // Every descriptor is created close-on-exec; the child sees only the three that the
  // file actions dup2 onto its standard streams.
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(CommandError::Kind::Spawn, errno_code());
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(CommandError::Kind::Spawn, errno_code());
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  Fd in_parent, in_child;
  if (request.stdin_text) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return fail(CommandError::Kind::Spawn, errno_code());
    in_parent.reset(pair[0]);
    in_child.reset(pair[1]);
    ::shutdown(in_child.get(), SHUT_WR);
    ::shutdown(in_parent.get(), SHUT_RD);
  } else {
    in_child.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in_child.valid()) return fail(CommandError::Kind::Spawn, errno_code());
  }
  // The child gets its own process group, so that a timeout can kill what it started.
  common::system::SpawnRequest spawn{.argv = request.argv,
                                     .search_path = true,
                                     .stdin_fd = in_child.get(),
                                     .stdout_fd = out_write.get(),
                                     .stderr_fd = err_write.get(),
                                     .own_process_group = true};
  const auto deadline = Clock::now() + request.timeout;
  auto spawned = common::system::spawn_process(spawn);
  if (!spawned) return fail(CommandError::Kind::Spawn, errno_code(spawned.error().os_code()));
  const pid_t pid = *spawned;

  // The child holds its own copies now; the parent must drop its copies of the child's
  // ends, or it would never see end of stream.
  out_write.reset();
  err_write.reset();
  in_child.reset();

  CommandOutput output;
  OutputSink sinks[2] = {
      {std::move(out_read), &output.stdout_text, &output.stdout_truncated, request.output_limit},
      {std::move(err_read), &output.stderr_text, &output.stderr_truncated, request.output_limit},
  };
  InputSource input{std::move(in_parent), request.stdin_text ? std::string_view(*request.stdin_text)
                                                               : std::string_view()};
  auto io_failure = [&](std::error_code code) {
    kill_group(pid);
    reap(pid);
    return fail(CommandError::Kind::Io, code);
  };
  for (auto& sink : sinks)
    if (!set_nonblocking(sink.fd.get())) return io_failure(errno_code());
  if (input.fd.valid()) input.pump();

  bool deadline_passed = false;
  while (sinks[0].fd.valid() || sinks[1].fd.valid() || input.fd.valid()) {
    std::array<pollfd, 3> fds{};
    std::array<int, 3> owner{};  // 0, 1: sinks; 2: input
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (!sinks[i].fd.valid()) continue;
      fds[count] = pollfd{sinks[i].fd.get(), POLLIN, 0};
      owner[count++] = i;
    }
    if (input.fd.valid()) {
      fds[count] = pollfd{input.fd.get(), POLLOUT, 0};
      owner[count++] = 2;
    }
    const int timeout_ms = poll_timeout_ms(deadline);
    if (timeout_ms == 0) {
      deadline_passed = true;
      break;
    }
    const int ready = ::poll(fds.data(), count, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return io_failure(errno_code());
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (owner[i] == 2) {
        input.pump();
      } else if (!sinks[owner[i]].drain()) {
        return io_failure(errno_code());
      }
    }
  }

  // Both streams are closed (or the deadline passed): the child is ending. Poll for its
  // status with a growing step until the deadline.
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      // A child that ended in time is a result even when something it left behind still
      // held the output pipes at the deadline.
      fill_status(status, output);
      return output;
    }
    if (waited < 0) {
      if (errno == EINTR) continue;
      return io_failure(errno_code());
    }
    if (deadline_passed || Clock::now() >= deadline) {
      kill_group(pid);
      reap(pid);
      return fail(CommandError::Kind::TimedOut, std::make_error_code(std::errc::timed_out));
    }
    ::poll(nullptr, 0, std::min(poll_timeout_ms(deadline), static_cast<int>(step.count())));
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace kt_util
