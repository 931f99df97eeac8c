// A bounded multi-producer, single-consumer queue for Asio C++20 coroutines: the inboxes
// of the background service's workers (DeviceHal's 1024 events, each manager's 256, each
// device worker's 32).
//
//   auto [tx, rx] = kt_events::queue::channel<EventPtr>(32);
//   co_await tx.send(event);          // waits for room without blocking the thread
//   auto next = co_await rx.recv();   // the next item, in the order sends completed
//
// Contract:
// - Holds at most `capacity` items (at least 1). send() waits for room; try_send() never
//   waits and gives the item back when the queue is full or closed.
// - Items leave in the order their sends completed (one FIFO); a sender that waited for
//   room completes before one that came later.
// - Closing: the receiver's close() (or its destruction) makes every pending and later
//   send fail with Closed; items already queued can still be received. When every sender
//   is gone and the queue is empty, recv() reports Closed.
// - Cancellation: a pending send or recv bound to a cancellation slot (for instance one
//   branch of the awaitable || operator) completes with Cancelled and moves nothing: a
//   cancelled send did not enqueue its item, a cancelled recv did not take one.
// - Threads: Sender and Receiver may live on different threads; completions run on the
//   awaiting coroutine's own executor. A Receiver belongs to one coroutine at a time.
//   A parked operation holds work on its executor, like a pending socket read.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "kit/enum.hpp"

namespace kt_events::queue {

using Full = kit::Case<"Full">;
using Closed = kit::Case<"Closed">;
using Cancelled = kit::Case<"Cancelled">;
using Empty = kit::Case<"Empty">;

struct SendError : kit::Enum<Closed, Cancelled> {
  using Enum::Enum;
};
struct RecvError : kit::Enum<Closed, Cancelled> {
  using Enum::Enum;
};
struct TryRecvError : kit::Enum<Empty, Closed> {
  using Enum::Enum;
};
// try_send's failure hands the item back.
template <class T>
struct TrySendError {
  kit::Enum<Full, Closed> reason;
  T value;
};

namespace detail {

// One parked operation. Exactly one of wake() (room or an item may be there) and the
// cancellation completes it; whichever claims it first.
class Waiter {
 public:
  virtual ~Waiter() = default;
  bool claim() { return !claimed_.exchange(true); }
  virtual void complete(boost::system::error_code ec) = 0;

 private:
  std::atomic<bool> claimed_{false};
};

template <class Handler>
class AsioWaiter final : public Waiter, public std::enable_shared_from_this<AsioWaiter<Handler>> {
 public:
  using Slot = boost::asio::associated_cancellation_slot_t<Handler>;
  using Executor = boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>;

  AsioWaiter(Handler handler, Slot slot, Executor executor)
      : handler_(std::move(handler)), slot_(std::move(slot)), work_(executor) {}

  void complete(boost::system::error_code ec) override {
    auto executor = work_.get_executor();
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
  boost::asio::executor_work_guard<Executor> work_;
};

template <class T>
struct Core {
  explicit Core(std::size_t cap) : capacity(cap ? cap : 1) {}

  // Wakes the first live waiter of `list` (called with the lock held; the completion is
  // posted, so no handler runs under the lock).
  static void wake_one(std::deque<std::shared_ptr<Waiter>>& list) {
    while (!list.empty()) {
      auto w = std::move(list.front());
      list.pop_front();
      if (w->claim()) {
        w->complete({});
        return;
      }
    }
  }
  static void wake_all(std::deque<std::shared_ptr<Waiter>>& list) {
    for (auto& w : list)
      if (w->claim()) w->complete({});
    list.clear();
  }

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 1;
  bool closed = false;  // the receiving side is closed
  std::deque<std::shared_ptr<Waiter>> receivers;  // at most one live
  std::deque<std::shared_ptr<Waiter>> senders_waiting;
};

// Parks on `list` unless `ready` (checked under the lock) already holds; completes with
// success when woken or at once, with operation_aborted when cancelled.
template <class T, class Ready>
struct ParkInitiation {
  template <class Handler>
  void operator()(Handler&& handler, Core<T>* core, bool for_receive, Ready ready) const {
    using H = std::decay_t<Handler>;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto executor = boost::asio::get_associated_executor(handler);
    auto waiter = std::make_shared<AsioWaiter<H>>(std::forward<Handler>(handler), slot, executor);
    if (waiter->slot().is_connected()) {
      waiter->slot().assign([weak = std::weak_ptr<AsioWaiter<H>>(waiter)](boost::asio::cancellation_type) {
        if (auto w = weak.lock(); w && w->claim()) w->complete(boost::asio::error::operation_aborted);
      });
    }
    {
      std::lock_guard lock(core->mutex);
      if (!ready()) {
        (for_receive ? core->receivers : core->senders_waiting).push_back(waiter);
        return;
      }
    }
    if (waiter->claim()) waiter->complete({});
  }
};

template <class T, class Ready>
boost::asio::awaitable<bool> park(Core<T>& core, bool for_receive, Ready ready) {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) co_return false;
  boost::system::error_code ec;
  auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
  co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      ParkInitiation<T, Ready>{}, token, &core, for_receive, ready);
  co_return !ec;
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      std::swap(core_, copy.core_);
    }
    return *this;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Never waits.
  std::expected<void, TrySendError<T>> try_send(T value) const {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return std::unexpected(TrySendError<T>{Closed{}, std::move(value)});
    if (core_->items.size() >= core_->capacity)
      return std::unexpected(TrySendError<T>{Full{}, std::move(value)});
    core_->items.push_back(std::move(value));
    detail::Core<T>::wake_one(core_->receivers);
    return {};
  }

  // Waits for room; Closed once the receiver is closed or gone.
  boost::asio::awaitable<std::expected<void, SendError>> send(T value) const {
    auto core = core_;
    for (;;) {
      {
        std::lock_guard lock(core->mutex);
        if (core->closed) co_return std::unexpected(SendError(Closed{}));
        // Senders that parked earlier go first: a newcomer queues behind them.
        if (core->items.size() < core->capacity && core->senders_waiting.empty()) {
          core->items.push_back(std::move(value));
          detail::Core<T>::wake_one(core->receivers);
          co_return std::expected<void, SendError>{};
        }
      }
      bool woken = co_await detail::park(*core, false, [c = core.get()] {
        return c->closed || (c->items.size() < c->capacity && c->senders_waiting.empty());
      });
      if (!woken) co_return std::unexpected(SendError(Cancelled{}));
      // Woken for room: take it before anyone else can by enqueuing straight away.
      std::lock_guard lock(core->mutex);
      if (core->closed) co_return std::unexpected(SendError(Closed{}));
      if (core->items.size() < core->capacity) {
        core->items.push_back(std::move(value));
        detail::Core<T>::wake_one(core->receivers);
        if (core->items.size() < core->capacity) detail::Core<T>::wake_one(core->senders_waiting);
        co_return std::expected<void, SendError>{};
      }
    }
  }

  bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->closed;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}
  void release() {
    if (!core_) return;
    // The last handle may be this one: the core (and its mutex) must outlive the lock.
    auto core = std::move(core_);
    std::lock_guard lock(core->mutex);
    if (--core->senders == 0) detail::Core<T>::wake_all(core->receivers);
  }
  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(core_->mutex);
    return take_locked();
  }

  // The next item; Closed when every sender is gone and nothing is left.
  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    auto core = core_;
    for (;;) {
      {
        std::lock_guard lock(core->mutex);
        auto got = take_locked();
        if (got) co_return std::move(*got);
        if (got.error().template is<Closed>()) co_return std::unexpected(RecvError(Closed{}));
      }
      bool woken = co_await detail::park(*core, true, [c = core.get()] { return !c->items.empty() || c->senders == 0; });
      if (!woken) co_return std::unexpected(RecvError(Cancelled{}));
    }
  }

  // No further sends; pending senders fail with Closed. Queued items stay receivable.
  void close() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    detail::Core<T>::wake_all(core_->senders_waiting);
  }

  std::size_t size() const {
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}

  std::expected<T, TryRecvError> take_locked() {
    if (core_->items.empty()) {
      if (core_->senders == 0) return std::unexpected(TryRecvError(Closed{}));
      return std::unexpected(TryRecvError(Empty{}));
    }
    T value = std::move(core_->items.front());
    core_->items.pop_front();
    detail::Core<T>::wake_one(core_->senders_waiting);
    return value;
  }

  std::shared_ptr<detail::Core<T>> core_;
};

// A queue with room for `capacity` items (at least 1): its first sender and its receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::Core<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace kt_events::queue
