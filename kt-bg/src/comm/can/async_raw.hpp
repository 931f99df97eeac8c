// A raw CAN socket awaited through the reactor: the port's descriptor is watched through
// a duplicate, so the port keeps owning (and closing) its own.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kt_bg/comm/can/port.hpp"

namespace kt_bg::comm::can::detail {

class AsyncRaw {
 public:
  static std::expected<AsyncRaw, common::io::Error> make(const boost::asio::any_io_executor& ex,
                                                         std::unique_ptr<RawCanSocket> socket) {
    const int fd = ::fcntl(socket->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(common::io::Error::os(errno));
    boost::asio::posix::stream_descriptor watch(ex);
    boost::system::error_code ec;
    watch.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return std::unexpected(common::io::Error::os(ec.value()));
    }
    return AsyncRaw(std::move(socket), std::move(watch));
  }

  // The next frame; cancellable, and a cancelled read takes nothing.
  boost::asio::awaitable<std::expected<CanFrame, common::io::Error>> read() {
    for (;;) {
      auto frame = socket_->try_read();
      if (frame || (frame.error().os_code() != EAGAIN && frame.error().os_code() != EWOULDBLOCK)) co_return frame;
      boost::system::error_code ec;
      co_await watch_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) co_return std::unexpected(common::io::Error::os(ec.value()));
    }
  }

  std::expected<void, common::io::Error> write(const CanFrame& frame) { return socket_->try_write(frame); }
  RawCanSocket& socket() { return *socket_; }

 private:
  AsyncRaw(std::unique_ptr<RawCanSocket> s, boost::asio::posix::stream_descriptor w)
      : socket_(std::move(s)), watch_(std::make_unique<boost::asio::posix::stream_descriptor>(std::move(w))) {}
  std::unique_ptr<RawCanSocket> socket_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> watch_;
};

}  // namespace kt_bg::comm::can::detail
