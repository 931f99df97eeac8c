// ISO-TP sockets: one whole protocol frame (PDU) per read and per write, over a pair of
// 11-bit CAN identifiers. The kernel does segmentation, flow control and reassembly.
//
// IsoTpSocketA::open makes a real kernel socket (PF_CAN, SOCK_DGRAM, CAN_ISOTP) with the
// options the CAN nodes expect: no padding (frames go out at their natural length),
// block size 0, separation time 0, wftmax 0, classic CAN (mtu 16, tx_dl 8).
// IsoTpSocketA::pair makes the stand-in used by tests: two connected local packet
// sockets, so that one read is one PDU, and dup and would-block behave as they do on the
// kernel socket; the second one plays the node.
//
// Threads: a value belongs to one coroutine at a time; all waiting goes through the
// reactor of the executor it was opened on. Every value owns its own descriptor; writes
// run on duplicates, so a pending write never holds up the stream of received PDUs, and
// several writes (retries) can be started from one socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/io.hpp"
#include "kit/enum.hpp"

namespace isotp_socket {

// Io: the operating system refused an operation (its error inside). Lookup: the
// interface name did not resolve to an interface index (the error number).
using Io = kit::Case<"Io", common::io::Error>;
using Lookup = kit::Case<"Lookup", int>;
struct Error : kit::Enum<Io, Lookup> {
  using Enum::Enum;
  static Error io(int err) { return kit::Case<"Io", common::io::Error>{common::io::Error::os(err)}; }
  // The errno of an Io error, else 0.
  int os_code() const;
};

inline constexpr std::size_t kBufferSize = 4096;

class IsoTpSocketWriteFuture;

class IsoTpSocketA {
 public:
  // The kernel socket receiving on `src_id` and sending on `dst_id`, non-blocking and
  // registered with `executor`'s reactor.
  static std::expected<IsoTpSocketA, Error> open(const boost::asio::any_io_executor& executor,
                                                 std::string_view interface, std::uint16_t src_id,
                                                 std::uint16_t dst_id);
  // The stand-in: this end and the node's end.
  static std::expected<std::pair<IsoTpSocketA, IsoTpSocketA>, Error> pair(
      const boost::asio::any_io_executor& executor);

  IsoTpSocketA(IsoTpSocketA&&) noexcept;
  IsoTpSocketA& operator=(IsoTpSocketA&&) noexcept;
  ~IsoTpSocketA();

  // Waits for and reads one PDU into the receive buffer. An error leaves the previous PDU
  // in the buffer; the stream never ends, so the caller may read again after an error.
  // Cancellable; a cancelled read takes nothing.
  boost::asio::awaitable<std::expected<void, Error>> next();
  // The last PDU read (empty before the first). Copy it before the next read.
  std::span<const std::uint8_t> get_buffer() const;

  // A pending write of `pdu` on a duplicate of this socket; nothing is sent until it is
  // awaited.
  std::expected<IsoTpSocketWriteFuture, Error> write(std::span<const std::uint8_t> pdu) const;
  // The same kernel socket on a new descriptor, with an empty receive buffer.
  std::expected<IsoTpSocketA, Error> try_clone() const;

  int native_handle() const;

 private:
  friend class IsoTpSocketWriteFuture;
  struct State;
  explicit IsoTpSocketA(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class IsoTpSocketWriteFuture {
 public:
  // One write call once the socket is writable: success when it took the whole PDU,
  // else Io with the error (EAGAIN included: another PDU of this kernel socket is still
  // being sent). No retry here; the caller retries with try_clone().
  boost::asio::awaitable<std::expected<void, Error>> run();
  // The same PDU on a new duplicate.
  std::expected<IsoTpSocketWriteFuture, Error> try_clone() const;

 private:
  friend class IsoTpSocketA;
  IsoTpSocketWriteFuture(IsoTpSocketA socket, std::vector<std::uint8_t> pdu)
      : socket_(std::move(socket)), pdu_(std::move(pdu)) {}
  IsoTpSocketA socket_;
  std::vector<std::uint8_t> pdu_;
};

// Reads the flags and writes them back with O_NONBLOCK set or cleared.
std::expected<void, Error> set_nonblocking(int fd, bool on);

}  // namespace isotp_socket

template <>
struct kit::Codec<isotp_socket::Error> {
  // "Io { source: ... }" and "Lookup { source: 19 }".
  static void debug(std::string& out, const isotp_socket::Error& e);
};
