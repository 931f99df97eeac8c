/*
 * Simulates named serial ports whose failures and answers are scripted and whose traffic is
 * recorded. Opening a line creates a socket pair: the port reads one end, and inject writes to the
 * other, so the port has a real descriptor that can be awaited. Writes by the port do not pass
 * through the socket but are stored in the line. The line outlives its port, so scripts and
 * records carry over when it is closed and reopened. One mutex guards the map of lines, and each
 * line has its own for its fields.
 */
#include "kt_bg/comm/serial/fake_port.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kt_bg::comm::serial {

struct FakePorts::Line {
  mutable std::mutex mutex;
  // While nonzero, opening the line fails with this errno; fail_open with 0 lifts it.
  int open_errno = 0;
  int opens = 0;
  bool open = false;
  int board_fd = -1;  // the test's end while open
  std::uint32_t baud = 0;
  // Each try_write uses up one entry: 0 lets the write through, another value is returned as its
  // errno. After {EAGAIN, 0} the first write fails and the second is recorded; with the script
  // empty, writes succeed.
  std::deque<int> write_script;
  int read_errno = 0;
  // Never empty, because output_pending reads the front unchecked. The last value is kept and
  // repeats: {5, 2} reports 5, 2, 2 and so on.
  std::vector<std::size_t> pending{0};
  std::vector<std::vector<std::uint8_t>> writes;
  int discards = 0;
};

namespace {

class FakePort final : public SerialPort {
 public:
  FakePort(std::shared_ptr<FakePorts::Line> line, int fd) : line_(std::move(line)), fd_(fd) {}
  ~FakePort() override {
    // Held while the descriptors close, so inject and fail_read cannot write to a number that is
    // already closed or reused.
    std::lock_guard l(line_->mutex);
    line_->open = false;
    ::close(line_->board_fd);
    line_->board_fd = -1;
    ::close(fd_);
  }
  FakePort(const FakePort&) = delete;
  FakePort& operator=(const FakePort&) = delete;

  int native_handle() const override { return fd_; }

  std::expected<std::size_t, common::io::Error> try_read(std::span<std::uint8_t> out) override {
    {
      std::lock_guard l(line_->mutex);
      if (line_->read_errno) {
        const int err = std::exchange(line_->read_errno, 0);
        std::uint8_t sink[64];
        // Discards the wake byte of fail_read, along with unread injected data, so it is never
        // taken for input. The socket is non-blocking, so the loop ends once it is drained.
        while (::read(fd_, sink, sizeof sink) > 0) {
        }
        return std::unexpected(common::io::Error::os(err));
      }
    }
    const auto n = ::read(fd_, out.data(), out.size());
    if (n < 0) return std::unexpected(common::io::Error::os(errno));
    return static_cast<std::size_t>(n);
  }

  std::expected<std::size_t, common::io::Error> try_write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard l(line_->mutex);
    if (!line_->write_script.empty()) {
      const int err = line_->write_script.front();
      line_->write_script.pop_front();
      if (err) return std::unexpected(common::io::Error::os(err));
    }
    line_->writes.emplace_back(bytes.begin(), bytes.end());
    return bytes.size();
  }

  std::expected<std::size_t, common::io::Error> output_pending() override {
    std::lock_guard l(line_->mutex);
    const auto v = line_->pending.front();
    if (line_->pending.size() > 1) line_->pending.erase(line_->pending.begin());
    return v;
  }

  void discard_output() override {
    std::lock_guard l(line_->mutex);
    ++line_->discards;
  }

 private:
  std::shared_ptr<FakePorts::Line> line_;
  int fd_;
};

}  // namespace

std::shared_ptr<FakePorts::Line> FakePorts::line(const std::string& name) const {
  std::lock_guard l(mutex_);
  auto it = lines_.find(name);
  // The map's mutex is released on return, so callers lock the line without holding both; shared
  // ownership keeps the line alive.
  return it == lines_.end() ? nullptr : it->second;
}

void FakePorts::add(const std::string& name) {
  std::lock_guard l(mutex_);
  // Adding a known name again leaves its script and records untouched.
  lines_.try_emplace(name, std::make_shared<Line>());
}

std::expected<std::unique_ptr<SerialPort>, common::io::Error> FakePorts::open(std::string_view name,
                                                                            std::uint32_t baud_rate) {
  auto l = line(std::string(name));
  if (!l) return std::unexpected(common::io::Error::os(ENOENT));
  std::lock_guard g(l->mutex);
  // Counts attempts, so refused opens are included.
  ++l->opens;
  if (l->open_errno) return std::unexpected(common::io::Error::os(l->open_errno));
  if (l->open) return std::unexpected(common::io::Error::os(EBUSY));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(common::io::Error::os(errno));
  l->open = true;
  l->board_fd = fds[1];
  l->baud = baud_rate;
  // The port now owns both descriptors and closes them in its destructor.
  return std::make_unique<FakePort>(l, fds[0]);
}

void FakePorts::fail_open(const std::string& name, int err) {
  if (auto l = line(name)) {
    std::lock_guard g(l->mutex);
    l->open_errno = err;
  }
}

void FakePorts::script_writes(const std::string& name, std::vector<int> errnos) {
  if (auto l = line(name)) {
    std::lock_guard g(l->mutex);
    l->write_script.assign(errnos.begin(), errnos.end());
  }
}

void FakePorts::fail_read(const std::string& name, int err) {
  auto l = line(name);
  if (!l) return;
  std::lock_guard g(l->mutex);
  l->read_errno = err;
  const std::uint8_t wake = 0;
  // Makes the descriptor readable, so a waiting reader calls try_read and meets the error. On a
  // closed line the error stays set for the next port's first read.
  if (l->board_fd >= 0) (void)::write(l->board_fd, &wake, 1);
}

void FakePorts::script_pending(const std::string& name, std::vector<std::size_t> values) {
  if (auto l = line(name); l && !values.empty()) {
    std::lock_guard g(l->mutex);
    l->pending = std::move(values);
  }
}

bool FakePorts::inject(const std::string& name, std::span<const std::uint8_t> bytes) {
  auto l = line(name);
  if (!l) return false;
  std::lock_guard g(l->mutex);
  if (!l->open) return false;
  // False also when the socket took only part of the bytes; that part can still be read.
  return ::write(l->board_fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::vector<std::vector<std::uint8_t>> FakePorts::writes(const std::string& name) const {
  auto l = line(name);
  if (!l) return {};
  std::lock_guard g(l->mutex);
  return l->writes;
}

void FakePorts::clear_writes(const std::string& name) {
  if (auto l = line(name)) {
    std::lock_guard g(l->mutex);
    l->writes.clear();
  }
}

int FakePorts::discards(const std::string& name) const {
  auto l = line(name);
  if (!l) return 0;
  std::lock_guard g(l->mutex);
  return l->discards;
}

int FakePorts::opens(const std::string& name) const {
  auto l = line(name);
  if (!l) return 0;
  std::lock_guard g(l->mutex);
  return l->opens;
}

bool FakePorts::is_open(const std::string& name) const {
  auto l = line(name);
  if (!l) return false;
  std::lock_guard g(l->mutex);
  return l->open;
}

std::uint32_t FakePorts::baud_rate(const std::string& name) const {
  auto l = line(name);
  if (!l) return 0;
  std::lock_guard g(l->mutex);
  return l->baud;
}

}  // namespace kt_bg::comm::serial
