// Serial device files over termios.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kt_bg/comm/serial/port.hpp"
#include "rpi_hal/pal/linux_ports.hpp"

namespace kt_bg::comm::serial {
namespace {

common::io::Error os_error() { return common::io::Error::os(errno); }


class TermiosPort final : public SerialPort {
 public:
  explicit TermiosPort(int fd) : fd_(fd) {}
  ~TermiosPort() override { ::close(fd_); }
  TermiosPort(const TermiosPort&) = delete;
  TermiosPort& operator=(const TermiosPort&) = delete;

  int native_handle() const override { return fd_; }

  std::expected<std::size_t, common::io::Error> try_read(std::span<std::uint8_t> out) override {
    for (;;) {
      const auto n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(os_error());
    }
  }

  std::expected<std::size_t, common::io::Error> try_write(std::span<const std::uint8_t> bytes) override {
    for (;;) {
      const auto n = ::write(fd_, bytes.data(), bytes.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(os_error());
    }
  }

  std::expected<std::size_t, common::io::Error> output_pending() override {
    int pending = 0;
    if (::ioctl(fd_, TIOCOUTQ, &pending) != 0) return std::unexpected(os_error());
    return static_cast<std::size_t>(pending < 0 ? 0 : pending);
  }

  void discard_output() override { (void)::tcflush(fd_, TCOFLUSH); }

 private:
  int fd_;
};

}  // namespace

std::expected<std::unique_ptr<SerialPort>, common::io::Error> TermiosPorts::open(std::string_view name,
                                                                               std::uint32_t baud_rate) {
  const auto speed = rpi_hal::pal::termios_speed(baud_rate);
  if (!speed)
    return std::unexpected(common::io::Error::custom(common::io::ErrorKind::InvalidInput,
                                                     "unsupported baud rate " + std::to_string(baud_rate)));
  const std::string path(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error());
  auto port = std::make_unique<TermiosPort>(fd);  // closes fd on every failure below
  // Exclusive: a second opener (another worker, another program) gets EBUSY.
  if (::ioctl(fd, TIOCEXCL) != 0) return std::unexpected(os_error());
  termios tty{};
  if (::tcgetattr(fd, &tty) != 0) return std::unexpected(os_error());
  ::cfmakeraw(&tty);
  tty.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tty.c_cflag |= CS8 | CLOCAL | CREAD;
  tty.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With VMIN 1 an empty non-blocking read is EAGAIN, so a read of 0 bytes means the end
  // of the line (a hang-up), not "nothing yet".
  tty.c_cc[VMIN] = 1;
  tty.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tty, *speed) != 0 || ::cfsetospeed(&tty, *speed) != 0) return std::unexpected(os_error());
  if (::tcsetattr(fd, TCSANOW, &tty) != 0) return std::unexpected(os_error());
  // Bytes that arrived before the port was set up belong to no one.
  (void)::tcflush(fd, TCIFLUSH);
  return port;
}

}  // namespace kt_bg::comm::serial
