// The bytes that the sessions' send queues hold, over every socket of one server, shared
// out by account: the sockets of one account together hold at most a quarter of the
// whole, so that no account, however many sockets it opens and leaves unread, takes the
// memory of the others (a socket holds at most kMaxQueuedBytes besides, see session.hpp).
//
// Thread-safe: every session takes and gives back on its own strand, so on any I/O
// thread; the mutex guards the counts and is held only for the arithmetic. The sessions
// hold the budget by shared pointer, so it outlives the last of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace kt_ws::session {

class SendBudget {
 public:
  explicit SendBudget(std::size_t capacity) : capacity_(capacity) {}
  SendBudget(const SendBudget&) = delete;
  SendBudget& operator=(const SendBudget&) = delete;

  // What one account may hold.
  std::size_t share() const { return capacity_ / 4; }
  // Takes `bytes` for `account` when they fit beside what is held, in all and by the
  // account; `anyway`: takes them whatever is held (a socket's one text, which goes out
  // alone). False: nothing was taken.
  bool take(std::uint32_t account, std::size_t bytes, bool anyway = false);
  void give_back(std::uint32_t account, std::size_t bytes);

 private:
  const std::size_t capacity_;
  std::mutex mutex_;  // guards what follows
  std::size_t used_ = 0;
  std::unordered_map<std::uint32_t, std::size_t> by_account_;  // only accounts holding bytes
};

}  // namespace kt_ws::session
