/*
 * Opens kernel ISO-TP sockets, or a connected local pair in their place, and moves whole PDUs
 * through them in coroutines. Both ways of opening pass the raw descriptor through adopt, which
 * makes it non-blocking and ties it to the reactor before a State takes it over. Reading tries
 * first and waits only on would-block; writing is split, so that write duplicates the descriptor
 * and copies the bytes, and run later waits and sends. Duplicates share one kernel socket and its
 * status flags, but each has its own State and so its own receive buffer.
 */
#include "isotp_socket/lib.hpp"

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/isotp.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace isotp_socket {

namespace asio = boost::asio;

// The nodes' firmware and the kernel agree on these layouts; a different kernel header
// would silently change what the options mean.
static_assert(sizeof(can_isotp_options) == 12, "CAN_ISOTP_OPTS is 12 bytes");
static_assert(sizeof(can_isotp_fc_options) == 3, "CAN_ISOTP_RECV_FC is 3 bytes");
static_assert(sizeof(can_isotp_ll_options) == 3, "CAN_ISOTP_LL_OPTS is 3 bytes");
static_assert(sizeof(sockaddr_can) == 24, "sockaddr_can is 24 bytes");
static_assert(offsetof(sockaddr_can, can_ifindex) == 4);
static_assert(offsetof(sockaddr_can, can_addr) == 8);
static_assert(SOL_CAN_ISOTP == 106 && CAN_ISOTP == 6 && PF_CAN == 29);

int Error::os_code() const {
  // A Lookup error also gives 0, although it carries an errno number, so 0 does not mean success.
  if (const auto* io = get_if<kit::Case<"Io", common::io::Error>>()) return io->value.os_code();
  return 0;
}

// Held by pointer, so its address stays the same when the socket value is moved; next() keeps a
// reference to it across its waits.
struct IsoTpSocketA::State {
  explicit State(asio::posix::stream_descriptor d) : descriptor(std::move(d)) {}
  asio::posix::stream_descriptor descriptor;  // owns the fd; closes it on destruction
  std::array<std::uint8_t, kBufferSize> buffer{};
  // Valid bytes at the front of buffer. Only a successful read changes it, which is how an error
  // keeps the previous PDU.
  std::size_t len = 0;
  // Only the stand-in can see its peer hang up (a read of 0 bytes; the kernel never
  // delivers an empty PDU). A node that is gone is silent from then on.
  bool hung_up = false;
};

namespace {

// Takes ownership of `fd`: registers it, or closes it when that fails.
std::expected<asio::posix::stream_descriptor, Error> adopt(const asio::any_io_executor& ex, int fd) {
  // next() calls read directly and relies on EAGAIN to know when to wait; a blocking descriptor
  // would stall the executor's thread there.
  if (auto nb = set_nonblocking(fd, true); !nb) {
    ::close(fd);
    return std::unexpected(nb.error());
  }
  asio::posix::stream_descriptor d(ex);
  boost::system::error_code ec;
  // Ownership passes only when assign succeeds. Until then d would not close the fd, so the
  // failure branch must.
  d.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(Error::io(ec.value()));
  }
  return d;
}

std::expected<void, Error> set_option(int fd, int name, const void* value, socklen_t size) {
  if (::setsockopt(fd, SOL_CAN_ISOTP, name, value, size) != 0) return std::unexpected(Error::io(errno));
  return {};
}

}  // namespace

std::expected<void, Error> set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(Error::io(errno));
  // The bit is cleared first and the other flags are kept. Status flags belong to the open file
  // description, so a change here reaches every duplicate of fd.
  flags &= ~O_NONBLOCK;
  if (on) flags |= O_NONBLOCK;
  if (::fcntl(fd, F_SETFL, flags) != 0) return std::unexpected(Error::io(errno));
  return {};
}

IsoTpSocketA::IsoTpSocketA(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because unique_ptr needs the complete State to destroy it. A moved-from socket
// has a null state_ and may only be destroyed or assigned to.
IsoTpSocketA::IsoTpSocketA(IsoTpSocketA&&) noexcept = default;
IsoTpSocketA& IsoTpSocketA::operator=(IsoTpSocketA&&) noexcept = default;
IsoTpSocketA::~IsoTpSocketA() = default;

std::expected<IsoTpSocketA, Error> IsoTpSocketA::open(const asio::any_io_executor& executor,
                                                      std::string_view interface, std::uint16_t src_id,
                                                      std::uint16_t dst_id) {
  const std::string name(interface);
  // IFNAMSIZ (16) counts the terminating zero, so at most 15 bytes pass. An embedded zero would
  // make c_str() end early and look up a shorter name.
  if (name.size() >= IFNAMSIZ || name.find('\0') != std::string::npos)
    return std::unexpected(Error(kit::Case<"Lookup", int>{EINVAL}));
  // Cleared so that a lookup failing without setting errno reports ENODEV rather than a stale
  // number.
  errno = 0;
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return std::unexpected(Error(kit::Case<"Lookup", int>{errno ? errno : ENODEV}));

  const int fd = ::socket(PF_CAN, SOCK_DGRAM | SOCK_CLOEXEC, CAN_ISOTP);
  if (fd < 0) return std::unexpected(Error::io(errno));
  // For failures before adopt only; adopt closes the fd itself, so calling this afterwards would
  // close it twice. The errno is read into the argument before close can overwrite it.
  auto fail = [fd](Error e) {
    ::close(fd);
    return std::unexpected(std::move(e));
  };

  can_isotp_options opts{};
  opts.flags = 0;  // no padding either way: frames keep their natural length
  opts.frame_txtime = 0;
  opts.ext_address = 0x00;
  // The pad bytes and extended addresses count only when their bits are set in flags, so with
  // flags 0 they have no effect.
  opts.txpad_content = 0xCC;
  opts.rxpad_content = 0xCC;
  opts.rx_ext_address = 0x00;
  can_isotp_fc_options fc{};
  // What this end asks of a sender: 0 and 0 let all consecutive frames follow a single flow
  // control frame with no minimum gap.
  fc.bs = 0;
  fc.stmin = 0;
  fc.wftmax = 0;
  can_isotp_ll_options ll{};
  ll.mtu = CAN_MTU;  // 16: classic CAN
  ll.tx_dl = 8;
  ll.tx_flags = 0;
  // The options must go in before bind, because the kernel refuses them on a bound ISO-TP socket.
  if (auto r = set_option(fd, CAN_ISOTP_OPTS, &opts, sizeof opts); !r) return fail(r.error());
  if (auto r = set_option(fd, CAN_ISOTP_RECV_FC, &fc, sizeof fc); !r) return fail(r.error());
  if (auto r = set_option(fd, CAN_ISOTP_LL_OPTS, &ll, sizeof ll); !r) return fail(r.error());

  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  addr.can_ifindex = static_cast<int>(index);
  // The source is the identifier listened on: src_id 0x201 and dst_id 0x181 receive on 0x201 and
  // send on 0x181.
  addr.can_addr.tp.rx_id = src_id;
  addr.can_addr.tp.tx_id = dst_id;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(Error::io(errno));

  auto d = adopt(executor, fd);
  if (!d) return std::unexpected(d.error());
  return IsoTpSocketA(std::make_unique<State>(std::move(*d)));
}

std::expected<std::pair<IsoTpSocketA, IsoTpSocketA>, Error> IsoTpSocketA::pair(
    const asio::any_io_executor& executor) {
  int fds[2];
  // SEQPACKET keeps message boundaries like the kernel's datagram socket, and being connected it
  // also reports a hang-up as a read of 0.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(Error::io(errno));
  auto a = adopt(executor, fds[0]);
  // adopt has already closed fds[0], so only the other end is left to close. If the second adopt
  // fails, a's destructor closes the first end.
  if (!a) {
    ::close(fds[1]);
    return std::unexpected(a.error());
  }
  auto b = adopt(executor, fds[1]);
  if (!b) return std::unexpected(b.error());
  return std::pair{IsoTpSocketA(std::make_unique<State>(std::move(*a))),
                   IsoTpSocketA(std::make_unique<State>(std::move(*b)))};
}

int IsoTpSocketA::native_handle() const { return state_->descriptor.native_handle(); }

std::span<const std::uint8_t> IsoTpSocketA::get_buffer() const { return {state_->buffer.data(), state_->len}; }

asio::awaitable<std::expected<void, Error>> IsoTpSocketA::next() {
  State& s = *state_;
  if (s.hung_up) {
    // The hang-up is reported once, as ENOTCONN. Reading again would return 0 at once each time,
    // so a caller that reads on after errors would spin; it is parked here instead.
    asio::steady_timer never(s.descriptor.get_executor(), asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);  // ends only by cancellation
  }
  for (;;) {
    // Reading before waiting returns a queued PDU without suspending. Readiness is only a hint,
    // since a duplicate may take the PDU first, so the loop reads again after each wait.
    const ssize_t n = ::read(s.descriptor.native_handle(), s.buffer.data(), s.buffer.size());
    if (n == 0) {
      s.hung_up = true;
      co_return std::unexpected(Error::io(ENOTCONN));
    }
    if (n > 0) {
      s.len = std::min(static_cast<std::size_t>(n), s.buffer.size());
      co_return std::expected<void, Error>{};
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return std::unexpected(Error::io(errno));
    if (errno == EINTR) continue;
    boost::system::error_code ec;
    co_await s.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled wait also ends here as an Io error; nothing has been read at this point.
    if (ec) co_return std::unexpected(Error::io(ec.value()));
  }
}

std::expected<IsoTpSocketA, Error> IsoTpSocketA::try_clone() const {
  // Unlike plain dup, this keeps close-on-exec on the new descriptor.
  const int fd = ::fcntl(native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error::io(errno));
  auto d = adopt(state_->descriptor.get_executor(), fd);
  if (!d) return std::unexpected(d.error());
  return IsoTpSocketA(std::make_unique<State>(std::move(*d)));
}

std::expected<IsoTpSocketWriteFuture, Error> IsoTpSocketA::write(std::span<const std::uint8_t> pdu) const {
  auto dup = try_clone();
  if (!dup) return std::unexpected(dup.error());
  // The bytes are copied, so the caller's span need not outlive this call.
  return IsoTpSocketWriteFuture(std::move(*dup), std::vector<std::uint8_t>(pdu.begin(), pdu.end()));
}

asio::awaitable<std::expected<void, Error>> IsoTpSocketWriteFuture::run() {
  auto& d = socket_.state_->descriptor;
  boost::system::error_code ec;
  co_await d.async_wait(asio::posix::descriptor_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(Error::io(ec.value()));
  // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could end the
  // process.
  const ssize_t n = ::send(d.native_handle(), pdu_.data(), pdu_.size(), MSG_NOSIGNAL);
  // The sign is tested before the cast, as -1 would become a huge size. A short count, say 5 of 7,
  // sets no errno and is reported as EIO.
  if (n >= 0 && static_cast<std::size_t>(n) == pdu_.size()) co_return std::expected<void, Error>{};
  co_return std::unexpected(Error::io(n < 0 ? errno : EIO));
}

std::expected<IsoTpSocketWriteFuture, Error> IsoTpSocketWriteFuture::try_clone() const {
  auto dup = socket_.try_clone();
  if (!dup) return std::unexpected(dup.error());
  return IsoTpSocketWriteFuture(std::move(*dup), pdu_);
}

}  // namespace isotp_socket

void kit::Codec<isotp_socket::Error>::debug(std::string& out, const isotp_socket::Error& e) {
  if (const auto* io = e.get_if<kit::Case<"Io", common::io::Error>>()) {
    out += "Io { source: " + io->value.debug() + " }";
  } else if (const auto* lookup = e.get_if<kit::Case<"Lookup", int>>()) {
    out += "Lookup { source: " + std::to_string(lookup->value) + " }";
  }
}
