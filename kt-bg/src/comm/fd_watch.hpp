// Readiness of a port's descriptor, awaited through the reactor. The descriptor is
// watched through a duplicate, so the port keeps owning (and closing) its own.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/io.hpp"

namespace kt_bg::comm::detail {

class FdWatch {
 public:
  static std::expected<FdWatch, common::io::Error> make(const boost::asio::any_io_executor& ex, int fd) {
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return std::unexpected(common::io::Error::os(errno));
    auto watch = std::make_unique<boost::asio::posix::stream_descriptor>(ex);
    boost::system::error_code ec;
    watch->assign(dup, ec);
    if (ec) {
      ::close(dup);
      return std::unexpected(common::io::Error::os(ec.value()));
    }
    return FdWatch(std::move(watch));
  }

  // Completes once the descriptor is readable (or failed); a cancelled wait throws
  // operation_aborted like any Asio wait.
  boost::asio::awaitable<std::expected<void, common::io::Error>> readable() {
    boost::system::error_code ec;
    co_await watch_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(common::io::Error::os(ec.value()));
    co_return std::expected<void, common::io::Error>{};
  }

 private:
  explicit FdWatch(std::unique_ptr<boost::asio::posix::stream_descriptor> w) : watch_(std::move(w)) {}
  std::unique_ptr<boost::asio::posix::stream_descriptor> watch_;
};

}  // namespace kt_bg::comm::detail
