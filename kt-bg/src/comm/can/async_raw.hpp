// A raw CAN socket awaited through the reactor (through a duplicate of its descriptor).
#pragma once

#include <cerrno>
#include <memory>

#include "kt_bg/comm/can/port.hpp"
#include "src/comm/fd_watch.hpp"

namespace kt_bg::comm::can::detail {

class AsyncRaw {
 public:
  // On failure the socket is still owned by the parameter, so it is destroyed on return and the
  // caller doesn't get it back.
  static std::expected<AsyncRaw, common::io::Error> make(const boost::asio::any_io_executor& ex,
                                                         std::unique_ptr<RawCanSocket> socket) {
    // The handle is read before the socket is moved into the object.
    auto watch = comm::detail::FdWatch::make(ex, socket->native_handle());
    if (!watch) return std::unexpected(watch.error());
    return AsyncRaw(std::move(socket), std::move(*watch));
  }

  // The next frame; cancellable, and a cancelled read takes nothing.
  boost::asio::awaitable<std::expected<CanFrame, common::io::Error>> read() {
    // Reads first and waits only when nothing is there, then tries again, because readiness
    // doesn't guarantee a frame. Any other error ends the read.
    for (;;) {
      auto frame = socket_->try_read();
      if (frame || (frame.error().os_code() != EAGAIN && frame.error().os_code() != EWOULDBLOCK)) co_return frame;
      if (auto ready = co_await watch_.readable(); !ready) co_return std::unexpected(ready.error());
    }
  }

  // Never waits: if the socket can't take the frame now, the caller gets the error at once.
  std::expected<void, common::io::Error> write(const CanFrame& frame) { return socket_->try_write(frame); }
  RawCanSocket& socket() { return *socket_; }

 private:
  AsyncRaw(std::unique_ptr<RawCanSocket> s, comm::detail::FdWatch w) : socket_(std::move(s)), watch_(std::move(w)) {}
  std::unique_ptr<RawCanSocket> socket_;
  // Declared after the socket, so it is destroyed before it.
  comm::detail::FdWatch watch_;
};

}  // namespace kt_bg::comm::can::detail
