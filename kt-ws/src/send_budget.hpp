// The bytes that the sessions' send queues hold, over every socket of one server, shared
// out by account: a share::Pool (common/share.hpp) of bytes whose holders are accounts.
// The sockets of one account together hold at most a quarter of the whole, so that no
// account, however many sockets it opens and leaves unread, takes the memory of the
// others (a socket holds at most kMaxQueuedBytes besides, see session.hpp).
//
// Thread-safe: every session grows and shrinks its part on its own strand, so on any I/O
// thread. The sessions hold the budget by shared pointer; a part may outlive it anyway.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/share.hpp"

namespace kt_ws::session {

class SendBudget {
 public:
  explicit SendBudget(std::size_t capacity);
  SendBudget(const SendBudget&) = delete;
  SendBudget& operator=(const SendBudget&) = delete;

  // One session's part, holding nothing yet. It grows by each text queued when the text
  // fits beside what is held, in all and by the account (a socket's one text, which goes
  // out alone, with `Ask::anyway`: whatever is held), and shrinks as texts leave.
  common::share::Pool::Lease part(std::uint32_t account);

 private:
  common::share::Pool pool_;
};

}  // namespace kt_ws::session
