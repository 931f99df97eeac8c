// A multi-producer, multi-consumer broadcast channel of immutable values.
//
// Contract, on which every worker of the program relies:
// - One total order: every receiver sees the values it receives in the order in which
//   the sends completed (sends are serialised by the channel).
// - The channel keeps the last `capacity` values, and of those only as many of the
//   newest as weigh at most `max_bytes` together (the newest value is always kept,
//   whatever it weighs). A receiver that falls further behind loses the oldest ones; its
//   next receive reports how many it lost (Lagged(n)) and the one after that yields the
//   oldest value still kept. So a receiver that nobody reads pins a bounded amount of
//   memory, never more.
// - A send never waits. It hands the value to every receiver that exists at that moment
//   and fails, giving the value back, only when no receiver exists.
// - A new receiver (Sender::subscribe) sees only values sent after it was made.
// - Receiving reports Closed once every sender is gone and the receiver has consumed
//   everything it was owed.
//
// Values travel as std::shared_ptr<const T>: a send costs one reference per receiver,
// never a copy of the value. A value weighs Weight<T>::of(value) bytes: sizeof(T) unless
// the type's header specialises Weight to add what the value owns on the heap. A slot releases its value as soon as every receiver that
// was owed it has taken it (or lagged past it, or was dropped), so a quiet bus does
// not pin the last `capacity` events in memory.
//
// Threads: Sender and the channel are safe from any thread. A Receiver belongs to one
// task at a time (it is movable, not copyable); its receive calls must not overlap.
// The channel lock is held only for a few pointer moves; wake-ups of parked receivers
// happen after it is released. The awaitable receive lives in broadcast_asio.hpp so that
// this header stays free of Asio; blocking_recv()/recv_until() are for plain threads
// and tests and must never be called on an I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "kit/enum.hpp"
#include "kit/serde.hpp"

namespace kt_events::broadcast {

// No byte budget: only the count of values bounds the channel.
inline constexpr std::size_t kUnboundedBytes = static_cast<std::size_t>(-1);

// What a value weighs for the byte budget of a channel; an estimate, not an exact count.
template <class T>
struct Weight {
  static std::size_t of(const T&) { return sizeof(T); }
};
template <>
struct Weight<std::string> {
  static std::size_t of(const std::string& s) { return sizeof(std::string) + s.capacity(); }
};

// ---- errors ---------------------------------------------------------------------------

using Empty = kit::Case<"Empty">;
using Closed = kit::Case<"Closed">;
using Lagged = kit::Case<"Lagged", std::uint64_t>;  // how many values were lost
using Cancelled = kit::Case<"Cancelled">;

// The error of a non-blocking receive.
struct TryRecvError : kit::Enum<Empty, Closed, Lagged> {
  using Enum::Enum;
  // "channel empty", "channel closed", "channel lagged by {n}".
  std::string to_string() const;
};

// The error of a waiting receive. Cancelled: the waiting receive (awaitable or timed)
// was stopped before anything arrived; no value was taken from the channel.
struct RecvError : kit::Enum<Closed, Lagged, Cancelled> {
  using Enum::Enum;
  // "channel closed", "channel lagged by {n}", "receive cancelled".
  std::string to_string() const;
};

// A send on a channel without receivers; hands the value back to the caller.
// Display "channel closed"; debug "SendError { .. }" (the value is not printed).
template <class T>
struct SendError {
  std::shared_ptr<const T> value;
  std::string to_string() const { return "channel closed"; }
};

template <class T>
using RecvResult = std::expected<std::shared_ptr<const T>, RecvError>;
template <class T>
using TryRecvResult = std::expected<std::shared_ptr<const T>, TryRecvError>;

// ---- type-erased core (broadcast.cpp) ---------------------------------------------------

namespace detail {

using Item = std::shared_ptr<const void>;

class Shared;  // the ring buffer and its lock; defined in broadcast.cpp

// One parked receive. The channel keeps it until the next send or until the last sender
// goes, then calls wake() exactly once, on the sending thread, without its lock held.
// A waiter taken back with unpark() is never woken.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void wake() = 0;
};

enum class Poll : std::uint8_t { Ready, Empty, Closed, Lagged };

struct Polled {
  Poll state = Poll::Empty;
  Item item;                // Ready
  std::uint64_t lost = 0;   // Lagged
};

std::shared_ptr<Shared> make_shared_state(std::size_t capacity, std::size_t max_bytes);
void add_sender(Shared& s);
void drop_sender(Shared& s);
std::size_t receiver_count(const Shared& s);
std::size_t held_bytes(const Shared& s);
// The number of receivers the value was offered to, or the value back when none exists.
std::expected<std::size_t, Item> send(Shared& s, Item item, std::size_t bytes);
// Takes a parked waiter back; false when a send or close has already claimed it (it is
// being woken, or was).
bool unpark(Shared& s, const Waiter* waiter);

// Receiving ends; `next` is the receiver's position in the stream.
class ReceiverBase {
 public:
  ReceiverBase(ReceiverBase&& other) noexcept;
  ReceiverBase& operator=(ReceiverBase&& other) noexcept;
  ReceiverBase(const ReceiverBase&) = delete;
  ReceiverBase& operator=(const ReceiverBase&) = delete;
  ~ReceiverBase();

  Polled poll();
  // Parks `waiter` unless something is already there to receive (a value, a lag report
  // or the closed state); returns whether it was parked.
  bool park(std::shared_ptr<Waiter> waiter);
  Polled wait_until(std::chrono::steady_clock::time_point deadline);
  Polled wait();
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 protected:
  explicit ReceiverBase(std::shared_ptr<Shared> shared);

 private:
  void release();
  std::shared_ptr<Shared> shared_;
  std::uint64_t next_ = 0;
};

}  // namespace detail

// ---- typed ends -------------------------------------------------------------------------

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) detail::add_sender(*shared_);
  }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      std::swap(shared_, copy.shared_);
    }
    return *this;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Offers the value to every receiver that exists now; never waits.
  std::expected<std::size_t, SendError<T>> send(std::shared_ptr<const T> value) const {
    const std::size_t bytes = value ? Weight<T>::of(*value) : 0;
    auto sent = detail::send(*shared_, value, bytes);
    if (!sent) return std::unexpected(SendError<T>{std::move(value)});
    return *sent;
  }
  std::expected<std::size_t, SendError<T>> send(T value) const {
    return send(std::make_shared<const T>(std::move(value)));
  }

  // A new receiving end that sees only values sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(shared_); }
  std::size_t receiver_count() const { return detail::receiver_count(*shared_); }
  // What the values the channel still holds weigh together (see Weight).
  std::size_t held_bytes() const { return detail::held_bytes(*shared_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity, std::size_t max_bytes);
  explicit Sender(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
  void release() {
    if (shared_) detail::drop_sender(*shared_);
    shared_.reset();
  }
  std::shared_ptr<detail::Shared> shared_;
};

template <class T>
class Receiver : public detail::ReceiverBase {
 public:
  // Never waits: the next value, or Empty, Closed or Lagged(n).
  TryRecvResult<T> try_recv() { return to_try(poll()); }
  // Waits on this thread; only for threads that are not I/O threads.
  RecvResult<T> blocking_recv() { return to_recv(wait()); }
  // Waits on this thread until the deadline; Empty when it passes first.
  TryRecvResult<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    return to_try(wait_until(deadline));
  }

  // Used by the awaitable receive.
  static TryRecvResult<T> to_try(detail::Polled p) {
    switch (p.state) {
      case detail::Poll::Ready: return std::static_pointer_cast<const T>(std::move(p.item));
      case detail::Poll::Empty: return std::unexpected(TryRecvError(Empty{}));
      case detail::Poll::Closed: return std::unexpected(TryRecvError(Closed{}));
      case detail::Poll::Lagged: break;
    }
    return std::unexpected(TryRecvError(Lagged{p.lost}));
  }
  static RecvResult<T> to_recv(detail::Polled p) {
    switch (p.state) {
      case detail::Poll::Ready: return std::static_pointer_cast<const T>(std::move(p.item));
      case detail::Poll::Empty: return std::unexpected(RecvError(Cancelled{}));
      case detail::Poll::Closed: return std::unexpected(RecvError(Closed{}));
      case detail::Poll::Lagged: break;
    }
    return std::unexpected(RecvError(Lagged{p.lost}));
  }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity, std::size_t max_bytes);
  explicit Receiver(std::shared_ptr<detail::Shared> shared) : ReceiverBase(std::move(shared)) {}
};

// A channel with room for `capacity` values (at least 1) weighing at most `max_bytes`
// together, and its first receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity, std::size_t max_bytes = kUnboundedBytes) {
  auto shared = detail::make_shared_state(capacity, max_bytes);
  Receiver<T> rx(shared);
  return {Sender<T>(std::move(shared)), std::move(rx)};
}

}  // namespace kt_events::broadcast

template <class T>
struct kit::Codec<kt_events::broadcast::SendError<T>> {
  static void debug(std::string& out, const kt_events::broadcast::SendError<T>&) {
    out += "SendError { .. }";
  }
};
