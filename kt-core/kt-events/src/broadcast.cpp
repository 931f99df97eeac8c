#include "kt_events/broadcast.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace kt_events::broadcast {

std::string TryRecvError::to_string() const {
  if (is<Empty>()) return "channel empty";
  if (is<Closed>()) return "channel closed";
  return fmt::format("channel lagged by {}", get_if<Lagged>()->value);
}

std::string RecvError::to_string() const {
  if (is<Closed>()) return "channel closed";
  if (is<Cancelled>()) return "receive cancelled";
  return fmt::format("channel lagged by {}", get_if<Lagged>()->value);
}

namespace detail {

// Positions are sequence numbers of the whole stream (64 bits: never wrap in practice);
// value `seq` lives in slot seq % capacity while it is kept, that is while
// head <= seq < tail. `head` moves on when a send needs the slot of the oldest value and
// when the values kept weigh more than the byte budget; a receiver whose next position
// is below `head` has lagged. `remaining` counts the receivers still owed the slot's
// value; the value is released when it reaches zero or when `head` passes it.
struct Slot {
  std::size_t remaining = 0;
  std::size_t bytes = 0;  // the weight of `item` while it is held
  Item item;
};

class Shared {
 public:
  Shared(std::size_t capacity, std::size_t max_bytes)
      : slots_(std::max<std::size_t>(capacity, 1)), max_bytes(max_bytes) {}

  mutable std::mutex mutex;
  std::vector<Slot> slots_;
  const std::size_t max_bytes;
  std::uint64_t head = 0;  // sequence number of the oldest value kept
  std::uint64_t tail = 0;  // sequence number of the next send
  std::size_t bytes = 0;   // the weight of every value still held
  std::size_t senders = 1;
  std::size_t receivers = 0;
  std::vector<std::shared_ptr<Waiter>> waiters;

  Slot& slot(std::uint64_t seq) { return slots_[static_cast<std::size_t>(seq % slots_.size())]; }

  // Lets go of a slot's value; the caller drops `into` after the lock.
  void release(Slot& slot, std::vector<Item>& into) {
    if (!slot.item) return;
    bytes -= slot.bytes;
    slot.bytes = 0;
    into.push_back(std::move(slot.item));
  }
  // Forgets the oldest kept value, whoever was still owed it.
  void drop_oldest(std::vector<Item>& into) {
    release(slot(head), into);
    ++head;
  }
};

namespace {

void wake_all(std::vector<std::shared_ptr<Waiter>>& waiters) {
  for (auto& w : waiters) w->wake();
  waiters.clear();
}

// Called with the lock held. The item, when taken, is handed out by move; its reference
// is dropped from the slot when this was the last receiver owed it.
Polled poll_locked(Shared& s, std::uint64_t& next) {
  if (next < s.head) {
    // Everything before the oldest kept value is gone for this receiver.
    const std::uint64_t lost = s.head - next;
    next = s.head;
    return {Poll::Lagged, nullptr, lost};
  }
  if (next == s.tail) return {s.senders == 0 ? Poll::Closed : Poll::Empty, nullptr, 0};
  Slot& slot = s.slot(next);
  ++next;
  if (--slot.remaining == 0) {
    s.bytes -= slot.bytes;
    slot.bytes = 0;
    return {Poll::Ready, std::move(slot.item), 0};
  }
  return {Poll::Ready, slot.item, 0};
}

// A waiter for plain threads.
class ThreadWaiter final : public Waiter {
 public:
  void wake() override {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  // False when the deadline passed first.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return cv_.wait_until(lock, deadline, [this] { return woken_; });
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return woken_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace

std::shared_ptr<Shared> make_shared_state(std::size_t capacity, std::size_t max_bytes) {
  return std::make_shared<Shared>(capacity, max_bytes);
}

void add_sender(Shared& s) {
  std::lock_guard lock(s.mutex);
  ++s.senders;
}

void drop_sender(Shared& s) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(s.mutex);
    if (--s.senders != 0) return;
    woken.swap(s.waiters);  // parked receivers must learn that the channel closed
  }
  wake_all(woken);
}

std::size_t receiver_count(const Shared& s) {
  std::lock_guard lock(s.mutex);
  return s.receivers;
}

std::size_t held_bytes(const Shared& s) {
  std::lock_guard lock(s.mutex);
  return s.bytes;
}

std::expected<std::size_t, Item> send(Shared& s, Item item, std::size_t bytes) {
  std::vector<std::shared_ptr<Waiter>> woken;
  std::vector<Item> dropped;  // released after the lock: an event's destructor may be costly
  std::size_t receivers = 0;
  {
    std::lock_guard lock(s.mutex);
    if (s.receivers == 0) return std::unexpected(std::move(item));
    if (s.tail - s.head == s.slots_.size()) s.drop_oldest(dropped);
    Slot& slot = s.slot(s.tail);
    slot.remaining = s.receivers;
    slot.bytes = bytes;
    slot.item = std::move(item);
    s.bytes += bytes;
    ++s.tail;
    // Over budget: the oldest values go first, the one just sent always stays.
    while (s.bytes > s.max_bytes && s.tail - s.head > 1) s.drop_oldest(dropped);
    receivers = s.receivers;
    woken.swap(s.waiters);
  }
  wake_all(woken);
  return receivers;
}

ReceiverBase::ReceiverBase(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  std::lock_guard lock(shared_->mutex);
  ++shared_->receivers;
  next_ = shared_->tail;
}

ReceiverBase::ReceiverBase(ReceiverBase&& other) noexcept
    : shared_(std::move(other.shared_)), next_(other.next_) {}

ReceiverBase& ReceiverBase::operator=(ReceiverBase&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    next_ = other.next_;
  }
  return *this;
}

ReceiverBase::~ReceiverBase() { release(); }

void ReceiverBase::release() {
  if (!shared_) return;
  std::vector<Item> dropped;  // released after the lock
  {
    std::lock_guard lock(shared_->mutex);
    --shared_->receivers;
    // Give up this receiver's claim on every value it was still owed, so that those
    // slots release their values as soon as the other receivers have them.
    for (std::uint64_t seq = std::max(next_, shared_->head); seq < shared_->tail; ++seq) {
      Slot& slot = shared_->slot(seq);
      if (--slot.remaining == 0) shared_->release(slot, dropped);
    }
  }
  shared_.reset();
}

Polled ReceiverBase::poll() {
  std::lock_guard lock(shared_->mutex);
  return poll_locked(*shared_, next_);
}

bool ReceiverBase::park(std::shared_ptr<Waiter> waiter) {
  std::lock_guard lock(shared_->mutex);
  if (next_ != shared_->tail || shared_->senders == 0) return false;
  shared_->waiters.push_back(std::move(waiter));
  return true;
}

bool unpark(Shared& s, const Waiter* waiter) {
  std::shared_ptr<Waiter> taken;  // may hold the last reference; dropped after the lock
  std::lock_guard lock(s.mutex);
  auto& ws = s.waiters;
  auto it = std::find_if(ws.begin(), ws.end(), [&](const auto& w) { return w.get() == waiter; });
  if (it == ws.end()) return false;
  taken = std::move(*it);
  ws.erase(it);
  return true;
}

Polled ReceiverBase::wait_until(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (Polled p = poll(); p.state != Poll::Empty) return p;
    auto waiter = std::make_shared<ThreadWaiter>();
    if (!park(waiter)) continue;
    if (!waiter->wait_until(deadline)) {
      // Timed out; a send may have claimed the waiter meanwhile, which only means the
      // next poll finds something.
      if (unpark(*shared_, waiter.get())) return {Poll::Empty, nullptr, 0};
    }
  }
}

Polled ReceiverBase::wait() {
  for (;;) {
    if (Polled p = poll(); p.state != Poll::Empty) return p;
    auto waiter = std::make_shared<ThreadWaiter>();
    if (park(waiter)) waiter->wait();
  }
}

}  // namespace detail
}  // namespace kt_events::broadcast
