#include "rooms.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/log.hpp"
#include "kit/log_repeat.hpp"
#include "kt_app_lib/handlers/message.hpp"
#include "kt_events/broadcast_asio.hpp"
#include "kt_ws/vocab.hpp"
#include "log_targets.hpp"

namespace kt_ws::server {

namespace {


namespace ev = kt_events::events;

// The debug text of a room's clients, in id order: "{12: Inbox, 345: Inbox}".
template <class Clients>
std::string debug_clients(const Clients& clients) {
  std::vector<typename Clients::key_type> ids;
  for (const auto& [id, inbox] : clients) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]) + ": Inbox";
  return out + "}";
}

template <class Tasks>
std::string_view debug_tasks(const Tasks& tasks) {
  return tasks ? "Some(RoomTasks)" : "None";
}

}  // namespace

Text joined_text(const UserId& room) {
  return std::make_shared<const std::string>(
      kt_app_lib::handlers::generate_websocket_tx_message("joined", kit::to_json(vocab::JoinedPayloadMessage{room})));
}

RoomPeriods RoomPeriods::normalized() const {
  constexpr std::chrono::milliseconds kMin{1};
  return {std::max(live, kMin), std::max(recordable, kMin)};
}

// What the three loops of one room share. Touched only on the server's strand.
struct WsServer::RoomTasks {
  RoomTasks(const asio::any_io_executor& executor, UserId room, kt_app_lib::AppState state,
            ev::Receiver rx)
      : room(room), state(std::move(state)), live_timer(executor), recordable_timer(executor), rx(std::move(rx)) {}

  const UserId room;
  const kt_app_lib::AppState state;
  asio::steady_timer live_timer;
  asio::steady_timer recordable_timer;
  ev::Receiver rx;  // subscribed when the room was created
  asio::cancellation_signal bus_cancel;
  vocab::RecordablesUpdatedPayload batch;
  bool stopped = false;
};

WsServer::WsServer(asio::any_io_executor executor, RoomPeriods periods)
    : strand_(asio::make_strand(std::move(executor))),
      periods_(periods.normalized()),
      rng_(std::random_device{}()) {}

// ---- calls from the sessions -------------------------------------------------------------

namespace {
// A hop onto the rooms' strand is short and always runs to its end, so it takes no
// cancellation from its caller. (Asio 1.81 can deliver a caller's cancellation into a
// spawned coroutine that has just finished and freed its signal.)
auto hop() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }
}  // namespace

asio::awaitable<ClientId> WsServer::join_room(UserId room, kt_app_lib::AppState state, InboxPtr inbox) {
  auto task = shared_from_this()->do_join(room, std::move(state), std::move(inbox));
  co_return co_await asio::co_spawn(strand_, std::move(task), hop());
}

asio::awaitable<void> WsServer::leave_room(UserId room, ClientId id) {
  auto task = shared_from_this()->do_leave(room, id);
  co_await asio::co_spawn(strand_, std::move(task), hop());
}

void WsServer::post_leave_room(UserId room, ClientId id) {
  asio::post(strand_, [self = shared_from_this(), room, id] { self->leave(room, id); });
}

asio::awaitable<std::vector<UserId>> WsServer::list_rooms() {
  auto task = shared_from_this()->do_list();
  co_return co_await asio::co_spawn(strand_, std::move(task), hop());
}

void WsServer::send_message(UserId room, std::string text) {
  asio::post(strand_, [self = shared_from_this(), room, text = std::make_shared<const std::string>(std::move(text))] {
    self->send_ws_message(room, text);
  });
}

void WsServer::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    for (auto& [id, room] : self->rooms_)
      if (room.tasks) stop_tasks(*room.tasks);
    self->rooms_.clear();
    self->state_.reset();
  });
}

// ---- on the strand --------------------------------------------------------------------------

asio::awaitable<ClientId> WsServer::do_join(UserId room, kt_app_lib::AppState state, InboxPtr inbox) {
  if (stopped_) co_return ClientId{0};
  state_ = std::move(state);
  const ClientId id = add_client_to_room(room, std::nullopt, std::move(inbox));
  auto& r = rooms_.at(room);
  bool others = false;
  for (auto& [other, member] : r.clients) {
    if (other == id) continue;
    member.owes_joined = true;
    others = true;
  }
  if (auto self = r.clients.find(id); self != r.clients.end() && !offer(room, id, self->second, joined_text(room)))
    r.clients.erase(self);
  // Within the pause, the joins are told when it ends.
  if (others && !r.joined_pause) tell_joins(room, r);
  co_return id;
}

asio::awaitable<void> WsServer::do_leave(UserId room, ClientId id) {
  leave(room, id);
  co_return;
}

asio::awaitable<std::vector<UserId>> WsServer::do_list() {
  std::vector<UserId> ids;
  ids.reserve(rooms_.size());
  for (const auto& [id, room] : rooms_) ids.push_back(id);
  co_return ids;
}

ClientId WsServer::draw_id() { return std::uniform_int_distribution<ClientId>()(rng_); }

ClientId WsServer::add_client_to_room(const UserId& room, std::optional<ClientId> id, InboxPtr inbox) {
  ClientId client = id.value_or(draw_id());
  auto it = rooms_.find(room);
  if (it == rooms_.end()) {
    it = rooms_.emplace(room, Room{}).first;
    it->second.serial = ++rooms_made_;
    if (room != kPlaceholderRoom) start_tasks(room, it->second);
  }
  auto& clients = it->second.clients;
  while (clients.contains(client)) client = draw_id();
  clients.emplace(client, Member{std::move(inbox)});
  return client;
}

void WsServer::leave(const UserId& room, ClientId id) {
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return;
  auto& r = it->second;
  r.clients.erase(id);
  if (!r.clients.empty()) {
    kit::log::debug(kLog, "room {} not empty: {}, {}", room.to_string(), debug_clients(r.clients), debug_tasks(r.tasks));
    return;
  }
  kit::log::info(kLog, "room {} empty.", room.to_string());
  if (room == kPlaceholderRoom) return;
  kit::log::debug(kLog, "deleting room {}: {}, {}", room.to_string(), debug_clients(r.clients), debug_tasks(r.tasks));
  if (r.tasks) stop_tasks(*r.tasks);
  rooms_.erase(it);
}

void WsServer::send_ws_message(const UserId& room, const Text& text) {
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return;
  auto& clients = it->second.clients;
  for (auto c = clients.begin(); c != clients.end();)
    c = offer(room, c->first, c->second, text) ? std::next(c) : clients.erase(c);
}

bool WsServer::offer(const UserId& room, ClientId id, Member& member, const Text& text) {
  if (!member.inbox->ready()) member.caught_up();
  if (member.inbox->try_send(boost::system::error_code{}, text)) {
    ++member.queued;
    return true;
  }
  kit::log::debug(kLog, "room {}: client {} dropped, its inbox is full or closed", room.to_string(), id);
  // Closing the inbox tells the session, which closes its socket: a browser that
  // missed texts must know it, and connect again.
  member.inbox->close();
  return false;
}

// A member told once a pause gets no more of these texts than of the live ticks (or ten a
// second), however many joins there were.
void WsServer::tell_joins(const UserId& room, Room& r) {
  const Text text = joined_text(room);
  bool told = false;
  for (auto c = r.clients.begin(); c != r.clients.end();) {
    if (!std::exchange(c->second.owes_joined, false)) {
      ++c;
      continue;
    }
    told = true;
    c = offer(room, c->first, c->second, text) ? std::next(c) : r.clients.erase(c);
  }
  if (!told) {
    r.joined_pause.reset();
    return;
  }
  if (!r.joined_pause) r.joined_pause = std::make_unique<asio::steady_timer>(strand_);
  r.joined_pause->expires_after(std::min<std::chrono::milliseconds>(periods_.live, kJoinedPause));
  // Deleting the room (or the server's stop) destroys the timer, which ends the wait.
  r.joined_pause->async_wait([self = shared_from_this(), room, serial = r.serial](boost::system::error_code ec) {
    if (ec || self->stopped_) return;
    auto it = self->rooms_.find(room);
    if (it == self->rooms_.end() || it->second.serial != serial) return;
    self->tell_joins(room, it->second);
  });
}

// A member usually catches up within a few turns of the threads: the first looks come
// right after each other, then at short intervals, so that a member that takes long
// (its thread preempted, or stuck) does not keep a thread spinning.
asio::awaitable<void> WsServer::let_members_catch_up(UserId room) {
  constexpr int kQuickLooks = 16;
  constexpr std::chrono::microseconds kInterval{200};
  {
    auto it = rooms_.find(room);
    if (it == rooms_.end()) co_return;
    bool backlog = false;
    for (const auto& [id, member] : it->second.clients)
      backlog = backlog || (!member.behind && member.queued >= kInboxCapacity / 2 && member.inbox->ready());
    if (!backlog) co_return;
  }
  const auto until = std::chrono::steady_clock::now() + kCatchUp;
  for (int looks = 0;; ++looks) {
    if (looks < kQuickLooks) {
      co_await asio::post(strand_, asio::use_awaitable);
    } else {
      asio::steady_timer pause(strand_, kInterval);
      boost::system::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    auto it = rooms_.find(room);
    if (it == rooms_.end()) co_return;
    bool waiting = false;
    for (auto& [id, member] : it->second.clients) {
      if (!member.inbox->ready()) {
        member.caught_up();
      } else if (!member.behind) {
        waiting = true;
      }
    }
    if (!waiting) co_return;
    if (std::chrono::steady_clock::now() < until) continue;
    for (auto& [id, member] : it->second.clients)
      if (member.inbox->ready()) member.behind = true;
    co_return;
  }
}

// ---- room tasks -----------------------------------------------------------------------------

void WsServer::start_tasks(const UserId& room, Room& r) {
  // Every session joins the placeholder room first, so a state is always there by the
  // time a real room is created.
  if (!state_) return;
  auto channels = (*state_)->channels();
  r.tasks = std::make_shared<RoomTasks>(strand_, room, *state_, std::move(channels.rx));
  auto self = shared_from_this();
  asio::co_spawn(strand_, live_loop(self, r.tasks), asio::detached);
  asio::co_spawn(strand_, recordable_loop(self, r.tasks), asio::detached);
  asio::co_spawn(strand_, bus_loop(self, r.tasks),
                 asio::bind_cancellation_slot(r.tasks->bus_cancel.slot(), asio::detached));
}

void WsServer::stop_tasks(RoomTasks& tasks) {
  tasks.stopped = true;
  tasks.live_timer.cancel();
  tasks.recordable_timer.cancel();
  tasks.bus_cancel.emit(asio::cancellation_type::terminal);
}

// Both ticks keep their phase: the first comes at once, and a loop that fell behind
// takes the missed ticks one right after the other.
asio::awaitable<void> WsServer::live_loop(std::shared_ptr<WsServer> self, std::shared_ptr<RoomTasks> tasks) {
  auto next = std::chrono::steady_clock::now();
  const std::string room = tasks->room.to_string();
  kit::log::Repeated live_errors{kLog};  // a live state that cannot be built fails every tick
  for (;;) {
    tasks->live_timer.expires_at(next);
    boost::system::error_code ec;
    co_await tasks->live_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (tasks->stopped) co_return;
    next += self->periods_.live;

    std::optional<kt_app_lib::UserAppState> user;
    for (auto& [id, s] : tasks->state->user())
      if (id == tasks->room) user = std::move(s);
    if (!user) {
      kit::log::debug(kLog, "No user state!");
    } else if (auto live = user->to_live_stream(); !live) {
      live_errors.fail("Error: {}", kit::debug(live.error()));
    } else {
      live_errors.clear();
      self->send_ws_message(tasks->room, std::make_shared<const std::string>(
                                       kt_app_lib::handlers::generate_websocket_tx_message("setup_refreshed", *live)));
    }
    kit::log::debug(kLog, "room {}: tick...", room);
  }
}

asio::awaitable<void> WsServer::recordable_loop(std::shared_ptr<WsServer> self, std::shared_ptr<RoomTasks> tasks) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    tasks->recordable_timer.expires_at(next);
    boost::system::error_code ec;
    co_await tasks->recordable_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (tasks->stopped) co_return;
    next += self->periods_.recordable;
    if (tasks->batch.empty()) continue;
    self->send_ws_message(tasks->room, std::make_shared<const std::string>(kt_app_lib::handlers::generate_websocket_tx_message(
                                     "recordables_updated", kit::to_json(tasks->batch))));
    tasks->batch.clear();
  }
}

asio::awaitable<void> WsServer::bus_loop(std::shared_ptr<WsServer> self, std::shared_ptr<RoomTasks> tasks) {
  for (;;) {
    auto received = co_await kt_events::broadcast::recv(tasks->rx);
    if (tasks->stopped) co_return;
    if (!received) {
      if (received.error().is<kt_events::broadcast::Lagged>()) {
        kit::log::error(kLog, "Error {}", kit::debug(received.error()));
        continue;
      }
      kit::log::debug(kLog, "room {}: bus loop ended: {}", tasks->room.to_string(), kit::debug(received.error()));
      co_return;  // the bus is gone, or the room was deleted
    }
    const ev::GlobalEvent& event = **received;
    if (const auto* tx = event.get_if<ev::TxWebSocket>()) {
      if (tx->value.user_id != tasks->room) continue;
      // The text goes out as it is, shared with the event rather than copied.
      self->send_ws_message(tasks->room, Text(*received, &tx->value.payload));
      // A backlog on the bus (a burst of replies) would otherwise go out in one turn of
      // the strand, faster than the members' sessions can be woken to take it from their
      // inboxes of kInboxCapacity: the members run before the next text.
      co_await self->let_members_catch_up(tasks->room);
      if (tasks->stopped) co_return;
    } else if (const auto* rec = event.get_if<ev::DeviceRecordableUpdated>()) {
      if (rec->value.user_id == tasks->room) tasks->batch.add(rec->value);
    } else if (const auto* params = event.get_if<ev::UserRecordableUpdated>()) {
      if (params->value.user_id == tasks->room) tasks->batch.add(params->value);
    }
  }
}

}  // namespace kt_ws::server
