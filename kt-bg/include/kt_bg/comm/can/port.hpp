// The kernel side of the CAN bus, behind narrow ports.
//
// RawCanSocket is one raw CAN socket on an interface: it receives the frames its
// (id, mask) filters pass and writes single frames, never waiting. Readiness is waited for
// through native_handle() (readable when a frame waits), so the real socket and the
// stand-in are awaited the same way. CanPlatform opens raw sockets and ISO-TP sockets on
// a named interface: SocketCanPlatform over the kernel, FakeCanBus (fake_bus.hpp) in memory.
//
// A filter passes a frame when the frame's identifier and the filter id agree in every bit
// of the mask; a socket without a filter list receives every frame, one with an empty list
// none. Frames a socket writes reach the other sockets of the interface, not itself.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.hpp"

namespace boost::asio {
class any_io_executor;
}
namespace isotp_socket {
class IsoTpSocketA;
struct Error;
}  // namespace isotp_socket

namespace kt_bg::comm::can {

inline constexpr std::uint32_t kEffFlag = 0x8000'0000u;  // the extended-frame flag bit

struct CanFrame {
  std::uint32_t id = 0;  // 11 bits, or 29 with `extended`
  bool extended = false;
  std::uint8_t len = 0;  // 0 to 8
  std::array<std::uint8_t, 8> data{};

  std::span<const std::uint8_t> bytes() const { return {data.data(), len}; }
  // A standard frame; nullopt-like failure (len > 8 or id beyond 11 bits) is an empty result.
  static std::expected<CanFrame, common::io::Error> standard(std::uint32_t id, std::span<const std::uint8_t> bytes);
  friend bool operator==(const CanFrame&, const CanFrame&) = default;
};

// In hexadecimal, as debug lines show bytes: "CanFrame { id: 7E5, len: 6, data: [1, A, ..] }".
std::string debug(const CanFrame& frame);

struct CanFilter {
  std::uint32_t id = 0;
  std::uint32_t mask = 0;
  bool passes(const CanFrame& f) const { return (f.id & mask) == (id & mask); }
};

class RawCanSocket {
 public:
  virtual ~RawCanSocket() = default;
  // A descriptor that is readable while a frame waits; owned by the socket.
  virtual int native_handle() const = 0;
  virtual std::expected<void, common::io::Error> set_filter(std::span<const CanFilter> filters) = 0;
  // The next frame, or an error; WouldBlock (EAGAIN) when none waits.
  virtual std::expected<CanFrame, common::io::Error> try_read() = 0;
  // Queues one frame for sending; EAGAIN/ENOBUFS when the interface's queue is full.
  virtual std::expected<void, common::io::Error> try_write(const CanFrame& frame) = 0;
};

class CanPlatform {
 public:
  virtual ~CanPlatform() = default;
  virtual std::expected<std::unique_ptr<RawCanSocket>, common::io::Error> open_raw(std::string_view interface) = 0;
  // Receives on src_id, sends on dst_id.
  virtual std::expected<isotp_socket::IsoTpSocketA, isotp_socket::Error> open_isotp(
      const boost::asio::any_io_executor& executor, std::string_view interface, std::uint16_t src_id,
      std::uint16_t dst_id) = 0;
};

// The kernel's SocketCAN (raw sockets and CAN_ISOTP).
class SocketCanPlatform final : public CanPlatform {
 public:
  std::expected<std::unique_ptr<RawCanSocket>, common::io::Error> open_raw(std::string_view interface) override;
  std::expected<isotp_socket::IsoTpSocketA, isotp_socket::Error> open_isotp(const boost::asio::any_io_executor& executor,
                                                                           std::string_view interface,
                                                                           std::uint16_t src_id,
                                                                           std::uint16_t dst_id) override;
};

enum class PlatformKind : std::uint8_t { SocketCan, Fake };

// The real kernel platform, or an in-memory bus with one interface named `interface`.
std::shared_ptr<CanPlatform> make_platform(PlatformKind kind, std::string_view interface);

}  // namespace kt_bg::comm::can
