#include "kt_app_lib/server/shutdown.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace kt_app_lib::server {

void StopHandle::stop(std::function<void()> stopped) {
  std::unique_lock lock(mutex_);
  if (finished_) {
    lock.unlock();
    if (stopped) stopped();
    return;
  }
  if (stopped) waiting_.push_back(std::move(stopped));
  if (std::exchange(stopping_, true)) return;
  if (begin_stop_) begin_stop_();
}

void StopHandle::finished() {
  std::function<void()> begin_stop;
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    begin_stop.swap(begin_stop_);
    waiting.swap(waiting_);
  }
  // What begin_stop held of the run goes before the run's io_context does.
  begin_stop = nullptr;
  for (auto& confirm : waiting) confirm();
}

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
  auto initiation = [handle](auto completion) {
    auto shared = std::make_shared<decltype(completion)>(std::move(completion));
    handle->stop([shared] {
      auto ex = boost::asio::get_associated_executor(*shared);
      boost::asio::post(ex, [shared]() mutable { std::move (*shared)(); });
    });
  };
  // The initiation is a named local on purpose: g++ 12 destroys a temporary initiation
  // object inside a co_await expression twice, which here released `handle` once too
  // often. Never pass a temporary lambda or function object to a co_await'ed
  // async_initiate.
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(std::move(initiation),
                                                                                      boost::asio::use_awaitable);
}

}  // namespace kt_app_lib::server
