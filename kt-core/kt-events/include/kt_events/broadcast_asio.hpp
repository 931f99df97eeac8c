// The awaitable receive of the broadcast channel, for Asio C++20 coroutines.
//
//   auto event = co_await kt_events::broadcast::recv(rx);
//
// Contract:
// - Completes on the awaiting coroutine's own executor, whichever thread sent.
// - While parked the receive holds outstanding work on that executor (like a pending
//   socket read), so io_context::run() does not return under a parked worker.
// - Per-operation cancellation (a cancellation slot bound to the coroutine, e.g. by
//   co_spawn with bind_cancellation_slot, or the awaitable || operator) wakes a parked
//   receive, which then returns RecvError::Cancelled. A receive also returns Cancelled
//   without parking when its coroutine was already cancelled. Cancelling never takes a
//   value out of the channel, so a value that raced with the cancellation is still there
//   for the next receive.
// - Stop every parked receive (cancel it, or let its loop end) before the io_context
//   whose executor it uses is destroyed, and keep the Receiver alive and in place while
//   a receive on it is pending.
//
// Only files that run coroutines include this header; they link Boost (headers) and
// Threads themselves.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "kt_events/broadcast.hpp"

namespace kt_events::broadcast {

namespace detail {

// A parked coroutine: the completion handler of one wait, the work guard that keeps its
// executor running, and the claim rule of the channel (woken by a send or close, or
// taken back by cancellation, never both).
template <class Handler>
class AsioWaiter final : public Waiter, public std::enable_shared_from_this<AsioWaiter<Handler>> {
 public:
  using Slot = boost::asio::associated_cancellation_slot_t<Handler>;
  using Executor =
      boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>;

  AsioWaiter(Handler handler, Slot slot, Executor executor, ReceiverBase& rx)
      : handler_(std::move(handler)),
        slot_(std::move(slot)),
        work_(executor),
        shared_(rx.shared()) {}

  void wake() override { complete({}); }

  // Runs on the coroutine's executor, from the cancellation signal.
  void cancel() {
    auto shared = shared_.lock();
    if (shared && unpark(*shared, this)) complete(boost::asio::error::operation_aborted);
  }

  // Posts the completion to the waiter's executor. The slot is cleared there, not
  // here: wake() runs on the sending thread, and the slot belongs to the coroutine.
  // The work guard goes there too, executor and all: the sender may drop the waiter
  // after the coroutine's io_context has run out of work and been destroyed, and a
  // strand's last reference must not be let go then.
  // The executor posted through here counts as work of its io_context itself: the
  // completion may run at once on another thread, let go of the guard and leave the
  // io_context without work, to be destroyed while this thread still holds its copy. A
  // tracked copy keeps it running until the copy is gone, and lets go of its strand
  // before its work.
  void complete(boost::system::error_code ec) {
    const auto executor =
        boost::asio::prefer(work_->get_executor(), boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(executor, [self = this->shared_from_this(), ec]() mutable {
      if (self->slot_.is_connected()) self->slot_.clear();
      Handler handler = std::move(self->handler_);
      self->work_.reset();
      std::move(handler)(ec);
    });
  }

  Slot& slot() { return slot_; }

 private:
  Handler handler_;
  Slot slot_;
  std::optional<boost::asio::executor_work_guard<Executor>> work_;
  // Weak: the channel holds this waiter while it is parked.
  std::weak_ptr<Shared> shared_;
};

struct ParkInitiation {
  template <class Handler>
  void operator()(Handler&& handler, ReceiverBase* rx) const {
    using H = std::decay_t<Handler>;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto executor = boost::asio::get_associated_executor(handler);
    auto waiter = std::make_shared<AsioWaiter<H>>(std::forward<Handler>(handler), slot,
                                                  executor, *rx);
    // The slot is armed before parking: once parked, a send on another thread may
    // complete the wait at any moment and the waiter is no longer ours to touch.
    if (waiter->slot().is_connected()) {
      waiter->slot().assign([weak = std::weak_ptr<AsioWaiter<H>>(waiter)](
                                boost::asio::cancellation_type) {
        if (auto w = weak.lock()) w->cancel();
      });
    }
    if (!rx->park(waiter)) waiter->complete({});  // something arrived meanwhile
  }
};

// Waits until the receiver may have something (success) or the wait was cancelled
// (operation_aborted).
template <class Token>
auto async_park(ReceiverBase& rx, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      ParkInitiation{}, token, &rx);
}

}  // namespace detail

// The next value, Lagged(n), Closed once every sender is gone, or Cancelled.
template <class T>
boost::asio::awaitable<RecvResult<T>> recv(Receiver<T>& rx) {
  for (;;) {
    auto polled = rx.try_recv();
    if (polled) co_return std::move(*polled);
    if (polled.error().template is<Closed>()) co_return std::unexpected(RecvError(Closed{}));
    if (const auto* lag = polled.error().template get_if<Lagged>())
      co_return std::unexpected(RecvError(*lag));
    // Empty. An already cancelled coroutine would throw on its next co_await; report it
    // as a value instead.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
      co_return std::unexpected(RecvError(Cancelled{}));
    boost::system::error_code ec;
    co_await detail::async_park(rx, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(RecvError(Cancelled{}));
  }
}

// Waits until a receive would not park (a value, a lag report or the close is there)
// without taking anything; the caller then polls with try_recv(). For loops that race
// the bus against timers: a wait that loses the race takes nothing, so no value is lost
// however the race ends. False when cancelled (also when already cancelled on entry).
// A wake-up may find nothing after all (another poll took it); poll and wait again.
template <class T>
boost::asio::awaitable<bool> wait_ready(Receiver<T>& rx) {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) co_return false;
  boost::system::error_code ec;
  co_await detail::async_park(rx, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace kt_events::broadcast
