#include "kt_app_lib/server/shutdown.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kt_app_lib::server {

void ServerShutdownHandle::register_server(std::shared_ptr<ServerStopHandle> handle) const {
  std::lock_guard lock(slot_->mutex);
  slot_->handle = std::move(handle);
}

bool ServerShutdownHandle::registered() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->handle != nullptr;
}

boost::asio::awaitable<void> ServerShutdownHandle::shutdown() const {
  std::shared_ptr<ServerStopHandle> handle;
  {
    std::lock_guard lock(slot_->mutex);
    handle = slot_->handle;
  }
  if (!handle) co_return;
  // The server confirms from its own thread; the completion is posted back to this
  // coroutine's executor.
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [handle](auto completion) {
        auto shared = std::make_shared<decltype(completion)>(std::move(completion));
        handle->stop([shared] {
          auto ex = boost::asio::get_associated_executor(*shared);
          boost::asio::post(ex, [shared]() mutable { std::move (*shared)(); });
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace kt_app_lib::server
