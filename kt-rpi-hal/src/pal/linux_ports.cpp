/*
 * Opens GPIO, SPI, I2C and UART through Linux device files and wraps each in a port object that
 * owns its descriptor. An open method checks the descriptor, applies the settings if there are
 * any, and only then moves it into the port, so an error on the way closes it. Failed system calls
 * come back as errors tagged with the kind of port and carrying the errno text. UART ports are
 * non-blocking, so a read gives what has arrived so far.
 */
#include "rpi_hal/pal/linux_ports.hpp"

#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace rpi_hal::pal {
namespace {

using interface::options::uart::Parity;

// Owns one file descriptor; closed when released, so a failed bring-up leaves nothing open.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so just one destructor closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd(const Fd&) = delete;
  // Without assignment, a held descriptor cannot be overwritten while it is still open.
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string os_text(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// The default reads errno at the point of the call, so this has to follow the failing system call
// with no other in between. Checks that involve no system call pass EINVAL themselves.
template <kit::CaseName Kind>
error::Error os_error(std::string_view what, int err = errno) {
  return kit::Case<Kind, std::string>{os_text(what, err)};
}

class CdevGpio final : public GpioPort {
 public:
  explicit CdevGpio(Fd chip) : chip_(std::move(chip)) {}

  PortResult<> write_output(std::uint8_t pin, bool level) override {
    gpio_v2_line_request req{};
    req.offsets[0] = pin;
    req.num_lines = 1;
    // The request was zeroed and the copy stops one byte short, so the name stays terminated.
    std::strncpy(req.consumer, "kt-pal", sizeof req.consumer - 1);
    req.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    // Attributes address lines by bit: mask 1 picks offsets[0], and bit 0 of values is its level.
    // The level travels in the same request that makes the pin an output, so no second call is
    // needed to set it.
    req.config.num_attrs = 1;
    req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    req.config.attrs[0].attr.values = level ? 1 : 0;
    req.config.attrs[0].mask = 1;
    if (::ioctl(chip_.get(), GPIO_V2_GET_LINE_IOCTL, &req) < 0)
      return std::unexpected(os_error<"Gpio">("line " + std::to_string(pin)));
    // The line handle is released at once; the pin keeps what the kernel leaves it.
    Fd line(req.fd);
    return {};
  }

 private:
  Fd chip_;
};

class Spidev final : public SpiPort {
 public:
  explicit Spidev(Fd fd) : fd_(std::move(fd)) {}
  PortResult<> transfer(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx) override {
    // SPI clocks one byte in for each byte out and the request has a single len, so a shorter rx
    // would be written past its end.
    if (rx.size() != tx.size()) return std::unexpected(os_error<"Spi">("transfer", EINVAL));
    spi_ioc_transfer t{};
    t.tx_buf = reinterpret_cast<std::uintptr_t>(tx.data());
    t.rx_buf = reinterpret_cast<std::uintptr_t>(rx.data());
    t.len = static_cast<std::uint32_t>(tx.size());
    if (::ioctl(fd_.get(), SPI_IOC_MESSAGE(1), &t) < 0) return std::unexpected(os_error<"Spi">("transfer"));
    return {};
  }

 private:
  Fd fd_;
};

class I2cDev final : public I2cPort {
 public:
  explicit I2cDev(Fd fd) : fd_(std::move(fd)) {}
  PortResult<> write(std::uint8_t address, std::span<const std::uint8_t> bytes) override {
    // Flag 0 means write, so the kernel only reads this buffer; the cast is there because i2c_msg
    // has a non-const pointer.
    i2c_msg msg{address, 0, static_cast<std::uint16_t>(bytes.size()), const_cast<std::uint8_t*>(bytes.data())};
    return run(&msg, 1);
  }
  PortResult<> write_read(std::uint8_t address, std::span<const std::uint8_t> bytes,
                          std::span<std::uint8_t> into) override {
    // Both messages go in one call and are joined by a repeated start, so the register number and
    // the read that depends on it stay together on the bus.
    i2c_msg msgs[2] = {
        {address, 0, static_cast<std::uint16_t>(bytes.size()), const_cast<std::uint8_t*>(bytes.data())},
        {address, I2C_M_RD, static_cast<std::uint16_t>(into.size()), into.data()},
    };
    return run(msgs, 2);
  }

 private:
  // Each message carries its own address, so the descriptor needs no I2C_SLAVE call beforehand.
  PortResult<> run(i2c_msg* msgs, std::uint32_t n) {
    i2c_rdwr_ioctl_data data{msgs, n};
    if (::ioctl(fd_.get(), I2C_RDWR, &data) < 0) return std::unexpected(os_error<"I2c">("transfer"));
    return {};
  }
  Fd fd_;
};

class TermiosUart final : public UartPort {
 public:
  explicit TermiosUart(Fd fd) : fd_(std::move(fd)) {}
  PortResult<std::size_t> read(std::span<std::uint8_t> into) override {
    if (into.empty()) return 0;
    const ssize_t n = ::read(fd_.get(), into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // No data yet, or a signal, counts as zero bytes, so polling an idle line is not an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return std::unexpected(os_error<"Uart">("read"));
  }
  PortResult<> write(std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    // write() may accept just a part: if it takes 4 of 10 bytes, done becomes 4 and the next round
    // offers the other 6. An interrupted call is repeated from the same place.
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error<"Uart">("write"));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  Fd fd_;
};


}  // namespace

PortResult<std::unique_ptr<UartPort>> open_termios_uart(std::string_view path, const UartLine& line) {
  // open() needs a terminated string, which a string_view does not promise.
  const std::string p(path);
  // O_NOCTTY keeps the line from becoming the process's controlling terminal. O_NONBLOCK keeps
  // open() from waiting for a carrier signal.
  Fd fd(::open(p.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_error<"Uart">(p));
  termios tio{};
  // Starts from the port's present settings. The changes below stay in this copy until
  // tcsetattr(), so a refused baud rate, data size or stop bit count leaves the port as it was.
  if (::tcgetattr(fd.get(), &tio) < 0) return std::unexpected(os_error<"Uart">(p));
  ::cfmakeraw(&tio);
  auto speed = termios_speed(line.baud);
  if (!speed) return std::unexpected(os_error<"Uart">(p + " at " + std::to_string(line.baud) + " baud", EINVAL));
  ::cfsetispeed(&tio, *speed);
  ::cfsetospeed(&tio, *speed);
  // The cases below only add bits, so old ones must go first: CS7 added to a leftover CS8 would
  // still mean eight bits.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  switch (line.data_bits) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    case 8: tio.c_cflag |= CS8; break;
    default: return std::unexpected(os_error<"Uart">(p + " data bits", EINVAL));
  }
  switch (line.parity) {
    case Parity::None: break;
    case Parity::Even: tio.c_cflag |= PARENB; break;
    case Parity::Odd: tio.c_cflag |= PARENB | PARODD; break;
    // CMSPAR makes the parity bit constant, and PARODD then selects 1 for mark; without it the bit
    // is 0, for space.
    case Parity::Mark: tio.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case Parity::Space: tio.c_cflag |= PARENB | CMSPAR; break;
  }
  if (line.stop_bits == 2) tio.c_cflag |= CSTOPB;
  else if (line.stop_bits != 1) return std::unexpected(os_error<"Uart">(p + " stop bits", EINVAL));
  // CLOCAL ignores modem lines such as carrier, and CREAD turns the receiver on; without it no
  // input would arrive.
  tio.c_cflag |= CLOCAL | CREAD;
  // With VMIN and VTIME both 0, read() returns at once, with 0 bytes if nothing has arrived.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd.get(), TCSANOW, &tio) < 0) return std::unexpected(os_error<"Uart">(p));
  return std::make_unique<TermiosUart>(std::move(fd));
}

PortResult<std::unique_ptr<GpioPort>> LinuxPortOpener::open_gpio() {
  Fd fd(::open(gpio_chip_.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_error<"Gpio">(gpio_chip_));
  return std::make_unique<CdevGpio>(std::move(fd));
}

PortResult<std::unique_ptr<UartPort>> LinuxPortOpener::open_uart(std::string_view path, const UartLine& line) {
  return open_termios_uart(path, line);
}

PortResult<std::unique_ptr<SpiPort>> LinuxPortOpener::open_spi(std::uint8_t bus, std::uint8_t chip_select,
                                                                const SpiSettings& settings) {
  const std::string path = "/dev/spidev" + std::to_string(bus) + "." + std::to_string(chip_select);
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_error<"Spi">(path));
  // Keeps the clock polarity and phase bits, so the result is 0 to 3; a mode of 7 becomes 3.
  std::uint8_t mode = settings.mode & 0x03;
  std::uint32_t speed = settings.clock_hz;
  // These become the defaults of the descriptor. Spidev::transfer() leaves the speed in its
  // request at 0, so this clock rate applies to its transfers.
  if (::ioctl(fd.get(), SPI_IOC_WR_MODE, &mode) < 0 || ::ioctl(fd.get(), SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0)
    return std::unexpected(os_error<"Spi">(path));
  return std::make_unique<Spidev>(std::move(fd));
}

PortResult<std::unique_ptr<I2cPort>> LinuxPortOpener::open_i2c(std::uint8_t bus) {
  const std::string path = "/dev/i2c-" + std::to_string(bus);
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_error<"I2c">(path));
  return std::make_unique<I2cDev>(std::move(fd));
}

void LinuxPortOpener::pause(std::chrono::microseconds duration) { std::this_thread::sleep_for(duration); }

// On Linux the B constants are codes, not rates, so a baud rate cannot simply be cast. 9600 gives
// B9600; a rate without a case, such as 10000, gives nullopt, which open_termios_uart() reports as
// EINVAL.
std::optional<speed_t> termios_speed(std::uint32_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return std::nullopt;
  }
}

}  // namespace rpi_hal::pal
