// An in-memory CAN interface for tests: raw sockets that apply their filters, and ISO-TP
// sockets whose node end a test takes to play the node.
//
// Raw sockets are local packet socket pairs: inject() (the nodes) and every write of an
// open socket put the frame into each other open socket whose filters pass it, as the
// kernel does, and write() records the frame in sent(). Opening another interface name
// fails like the kernel's lookup (NotFound). Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "isotp_socket/lib.hpp"
#include "kt_bg/comm/can/port.hpp"

namespace kt_bg::comm::can {

class FakeCanBus final : public CanPlatform, public std::enable_shared_from_this<FakeCanBus> {
 public:
  explicit FakeCanBus(std::string interface = "can0") : interface_(std::move(interface)) {}

  std::expected<std::unique_ptr<RawCanSocket>, common::io::Error> open_raw(std::string_view interface) override;
  std::expected<isotp_socket::IsoTpSocketA, isotp_socket::Error> open_isotp(const boost::asio::any_io_executor& executor,
                                                                           std::string_view interface,
                                                                           std::uint16_t src_id,
                                                                           std::uint16_t dst_id) override;

  // A frame from a node: delivered to every open socket whose filters pass it.
  void inject(const CanFrame& frame);
  // Every frame the program's sockets wrote, in order.
  std::vector<CanFrame> sent() const;
  // The node's end of the last ISO-TP socket opened with (src_id, dst_id), once.
  std::optional<isotp_socket::IsoTpSocketA> take_node(std::uint16_t src_id, std::uint16_t dst_id);
  std::size_t isotp_opened(std::uint16_t src_id, std::uint16_t dst_id) const;
  // The next raw writes fail with this errno (0: succeed).
  void fail_writes(int err) { std::lock_guard l(mutex_); write_error_ = err; }

  // Used by the fake sockets.
  struct Endpoint;
  void deliver(const CanFrame& frame, const Endpoint* from);
  std::expected<void, common::io::Error> write_from(const CanFrame& frame, const Endpoint* from);
  void detach(const Endpoint* e);
  void set_filters(Endpoint* e, std::vector<CanFilter> filters);

 private:
  std::string interface_;
  mutable std::mutex mutex_;
  std::vector<Endpoint*> endpoints_;
  std::vector<CanFrame> sent_;
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::optional<isotp_socket::IsoTpSocketA>> nodes_;
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::size_t> isotp_count_;
  int write_error_ = 0;
};

}  // namespace kt_bg::comm::can
