// GCC 12 takes the unused "Io" alternative of an isotp_socket::Error moved in
// open_isotp() for maybe uninitialised (a false report located in common/io.hpp, so it
// is silenced for the headers this file reads as well).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "kt_bg/comm/can/fake_bus.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "src/comm/can/frame_codec.hpp"

namespace kt_bg::comm::can {

// One open raw socket: the program reads `mine`, the bus writes into `peer`.
struct FakeCanBus::Endpoint {
  int mine = -1;
  int peer = -1;
  // An empty list is not the same as none: with no filter in it to match, it blocks every frame.
  std::optional<std::vector<CanFilter>> filters;  // none: every frame passes
  bool passes(const CanFrame& f) const {
    if (!filters) return true;
    return std::any_of(filters->begin(), filters->end(), [&](const CanFilter& c) { return c.passes(f); });
  }
};

namespace {

// Owns its endpoint and both descriptors, while the bus keeps only a plain pointer. The shared
// pointer keeps the bus alive until the last socket has detached.
class FakeRaw final : public RawCanSocket {
 public:
  FakeRaw(std::shared_ptr<FakeCanBus> bus, FakeCanBus::Endpoint* e) : bus_(std::move(bus)), e_(e) {}
  ~FakeRaw() override {
    // Detaching must come first: it waits for a running delivery and ends later ones, so the bus
    // can't send to a closed descriptor or read a deleted endpoint.
    bus_->detach(e_);
    ::close(e_->mine);
    ::close(e_->peer);
    delete e_;
  }
  FakeRaw(const FakeRaw&) = delete;
  FakeRaw& operator=(const FakeRaw&) = delete;

  int native_handle() const override { return e_->mine; }
  std::expected<void, common::io::Error> set_filter(std::span<const CanFilter> filters) override {
    // Replaces the earlier filters. It goes through the bus because deliver reads them under the
    // bus's mutex.
    bus_->set_filters(e_, std::vector<CanFilter>(filters.begin(), filters.end()));
    return {};
  }
  std::expected<CanFrame, common::io::Error> try_read() override { return detail::read_frame(e_->mine); }
  std::expected<void, common::io::Error> try_write(const CanFrame& frame) override { return bus_->write_from(frame, e_); }

 private:
  std::shared_ptr<FakeCanBus> bus_;
  FakeCanBus::Endpoint* e_;
};

}  // namespace

std::expected<std::unique_ptr<RawCanSocket>, common::io::Error> FakeCanBus::open_raw(std::string_view interface) {
  if (interface != interface_) return std::unexpected(common::io::Error::os(ENODEV));
  int fds[2];
  // SOCK_SEQPACKET keeps message boundaries, so one send is one frame for the reader; non-blocking
  // mode makes an empty queue return an error instead of stalling.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(common::io::Error::os(errno));
  auto* e = new Endpoint{fds[0], fds[1], std::nullopt};
  {
    std::lock_guard l(mutex_);
    endpoints_.push_back(e);
  }
  // Needs a bus already owned by a shared_ptr; otherwise shared_from_this throws.
  return std::make_unique<FakeRaw>(shared_from_this(), e);
}

void FakeCanBus::set_filters(Endpoint* e, std::vector<CanFilter> filters) {
  std::lock_guard l(mutex_);
  e->filters = std::move(filters);
}

void FakeCanBus::detach(const Endpoint* e) {
  std::lock_guard l(mutex_);
  std::erase(endpoints_, e);
}

// The sender is skipped, so a socket doesn't read back its own frame. A null `from` matches no
// endpoint, so an injected frame goes to every socket whose filters pass it.
void FakeCanBus::deliver(const CanFrame& frame, const Endpoint* from) {
  const auto bytes = detail::encode(frame);
  std::lock_guard l(mutex_);
  for (auto* e : endpoints_) {
    if (e == from || !e->passes(frame)) continue;
    // A full receive queue drops the frame, as the kernel does.
    (void)::send(e->peer, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

void FakeCanBus::inject(const CanFrame& frame) { deliver(frame, nullptr); }

// With write_error_ set, the write fails before the frame is recorded or delivered. The inner
// block releases the mutex because deliver locks it again.
std::expected<void, common::io::Error> FakeCanBus::write_from(const CanFrame& frame, const Endpoint* from) {
  {
    std::lock_guard l(mutex_);
    if (write_error_ != 0) return std::unexpected(common::io::Error::os(write_error_));
    sent_.push_back(frame);
  }
  deliver(frame, from);
  return {};
}

// A copy, taken under the lock. It holds frames written through sockets, not injected ones.
std::vector<CanFrame> FakeCanBus::sent() const {
  std::lock_guard l(mutex_);
  return sent_;
}

// Makes a connected pair: the caller gets one end and the other waits in nodes_ for take_node
// under the same ids, in the same order.
std::expected<isotp_socket::IsoTpSocketA, isotp_socket::Error> FakeCanBus::open_isotp(
    const boost::asio::any_io_executor& executor, std::string_view interface, std::uint16_t src_id,
    std::uint16_t dst_id) {
  if (interface != interface_) return std::unexpected(isotp_socket::Error(isotp_socket::Lookup{ENODEV}));
  auto pair = isotp_socket::IsoTpSocketA::pair(executor);
  if (!pair) return std::unexpected(pair.error());
  std::lock_guard l(mutex_);
  // Opening the same ids again replaces an end not yet taken, but the count still rises. After two
  // opens, isotp_opened gives 2, while take_node yields one end and then nothing.
  nodes_[{src_id, dst_id}] = std::move(pair->second);
  ++isotp_count_[{src_id, dst_id}];
  return std::move(pair->first);
}

// Hands over ownership, so a second call gives nothing until the ids are opened again.
std::optional<isotp_socket::IsoTpSocketA> FakeCanBus::take_node(std::uint16_t src_id, std::uint16_t dst_id) {
  std::lock_guard l(mutex_);
  auto it = nodes_.find({src_id, dst_id});
  if (it == nodes_.end()) return std::nullopt;
  auto node = std::move(it->second);
  nodes_.erase(it);
  return node;
}

std::size_t FakeCanBus::isotp_opened(std::uint16_t src_id, std::uint16_t dst_id) const {
  std::lock_guard l(mutex_);
  auto it = isotp_count_.find({src_id, dst_id});
  return it == isotp_count_.end() ? 0 : it->second;
}

}  // namespace kt_bg::comm::can
