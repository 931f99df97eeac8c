/*
 * Carries classic CAN frames between CanFrame and the Linux kernel's raw CAN sockets. Writes pass
 * through encode into the kernel's 16-byte struct and reads come back through read_frame and
 * decode, so both directions share one layout. open_raw hands out a non-blocking socket already
 * bound to one interface, and the socket object closes its descriptor when destroyed. Failures
 * travel as errno values inside common::io::Error. make_platform decides whether callers get this
 * kernel-backed platform or FakeCanBus.
 */
#include "kt_bg/comm/can/port.hpp"

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "isotp_socket/lib.hpp"
#include "kit/log.hpp"
#include "kt_bg/comm/can/fake_bus.hpp"
#include "src/comm/can/frame_codec.hpp"

namespace kt_bg::comm::can {

// encode, decode and set_filter exchange these structs with the kernel as plain bytes, so a
// different size must stop the build.
static_assert(sizeof(can_frame) == 16, "a classic CAN frame is 16 bytes on the socket");
static_assert(sizeof(can_filter) == 8, "a raw filter is (id, mask), 32 bits each");
static_assert(sizeof(sockaddr_can) == 24, "sockaddr_can is 24 bytes");

// Accepts 11-bit ids only: 0x7E5 passes, while 0x800 or a ninth data byte gives EINVAL.
std::expected<CanFrame, common::io::Error> CanFrame::standard(std::uint32_t id, std::span<const std::uint8_t> bytes) {
  if (id > CAN_SFF_MASK || bytes.size() > 8) return std::unexpected(common::io::Error::os(EINVAL));
  CanFrame f;
  f.id = id;
  f.len = static_cast<std::uint8_t>(bytes.size());
  // An empty span may hold a null pointer, which memcpy must not receive even for zero bytes.
  if (!bytes.empty()) std::memcpy(f.data.data(), bytes.data(), bytes.size());
  return f;
}

std::string debug(const CanFrame& frame) {
  return fmt::format("CanFrame {{ id: {:X}{}, len: {:X}, data: {} }}", frame.id, frame.extended ? " (ext)" : "", frame.len,
                     kit::log::hex_bytes(frame.bytes()));
}

namespace detail {

std::array<std::uint8_t, 16> encode(const CanFrame& f) {
  can_frame raw{};
  // The kernel keeps the frame format in the top bit of can_id: extended id 0x123 becomes
  // 0x80000123, standard id 0x123 stays 0x123.
  raw.can_id = f.extended ? ((f.id & CAN_EFF_MASK) | CAN_EFF_FLAG) : (f.id & CAN_SFF_MASK);
  raw.len = f.len;
  // Precondition: len is at most 8, the size of raw.data. standard() and decode() both keep to it.
  std::memcpy(raw.data, f.data.data(), f.len);
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), &raw, sizeof raw);
  return out;
}

std::expected<CanFrame, common::io::Error> decode(std::span<const std::uint8_t> bytes) {
  // Only a whole classic frame is accepted; a short read, even of zero bytes, ends here as
  // EMSGSIZE.
  if (bytes.size() != sizeof(can_frame)) return std::unexpected(common::io::Error::os(EMSGSIZE));
  can_frame raw{};
  std::memcpy(&raw, bytes.data(), sizeof raw);
  CanFrame f;
  f.extended = (raw.can_id & CAN_EFF_FLAG) != 0;
  f.id = raw.can_id & (f.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
  // Clamped so that the copy below stays inside raw.data: a reported length of 12 is taken as 8.
  f.len = raw.len > 8 ? 8 : raw.len;
  std::memcpy(f.data.data(), raw.data, f.len);
  return f;
}

std::expected<CanFrame, common::io::Error> read_frame(int fd) {
  std::array<std::uint8_t, sizeof(can_frame)> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal only restarts the read. An empty queue on a non-blocking socket is not retried:
    // EAGAIN goes to the caller as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(common::io::Error::os(errno));
    return decode(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace detail

namespace {

// Sole owner of the descriptor; a copy would close the same number twice, hence no copying.
class SocketCanRaw final : public RawCanSocket {
 public:
  explicit SocketCanRaw(int fd) : fd_(fd) {}
  ~SocketCanRaw() override { ::close(fd_); }
  SocketCanRaw(const SocketCanRaw&) = delete;
  SocketCanRaw& operator=(const SocketCanRaw&) = delete;

  int native_handle() const override { return fd_; }

  std::expected<void, common::io::Error> set_filter(std::span<const CanFilter> filters) override {
    std::vector<can_filter> raw;
    raw.reserve(filters.size());
    for (const auto& f : filters) raw.push_back(can_filter{f.id, f.mask});
    // Each call replaces the socket's whole filter list. A frame passes if its id and the filter's
    // id agree in the mask bits; an empty list makes the socket receive nothing.
    if (::setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_FILTER, raw.empty() ? nullptr : raw.data(),
                     static_cast<socklen_t>(raw.size() * sizeof(can_filter))) != 0)
      return std::unexpected(common::io::Error::os(errno));
    return {};
  }

  std::expected<CanFrame, common::io::Error> try_read() override { return detail::read_frame(fd_); }

  std::expected<void, common::io::Error> try_write(const CanFrame& frame) override {
    const auto bytes = detail::encode(frame);
    // MSG_NOSIGNAL turns a broken socket into an error return instead of a SIGPIPE that would end
    // the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return std::unexpected(common::io::Error::os(errno));
    if (static_cast<std::size_t>(n) != bytes.size()) return std::unexpected(common::io::Error::os(EIO));
    return {};
  }

 private:
  int fd_;
};

}  // namespace

std::expected<std::unique_ptr<RawCanSocket>, common::io::Error> SocketCanPlatform::open_raw(std::string_view interface) {
  const std::string name(interface);
  // The name must fit IFNAMSIZ with its terminator. An embedded NUL would cut c_str() short and
  // could look up a different interface.
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('\0') != std::string::npos)
    return std::unexpected(common::io::Error::os(ENODEV));
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return std::unexpected(common::io::Error::os(errno ? errno : ENODEV));
  const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
  if (fd < 0) return std::unexpected(common::io::Error::os(errno));
  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  addr.can_ifindex = static_cast<int>(index);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(common::io::Error::os(err));
  }
  return std::make_unique<SocketCanRaw>(fd);
}

std::expected<isotp_socket::IsoTpSocketA, isotp_socket::Error> SocketCanPlatform::open_isotp(
    const boost::asio::any_io_executor& executor, std::string_view interface, std::uint16_t src_id,
    std::uint16_t dst_id) {
  return isotp_socket::IsoTpSocketA::open(executor, interface, src_id, dst_id);
}

std::shared_ptr<CanPlatform> make_platform(PlatformKind kind, std::string_view interface) {
  if (kind == PlatformKind::Fake) return std::make_shared<FakeCanBus>(std::string(interface));
  return std::make_shared<SocketCanPlatform>();
}

}  // namespace kt_bg::comm::can
