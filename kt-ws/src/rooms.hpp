// WsServer: the rooms of the WebSocket server and their periodic tasks.
//
// A room is the set of sessions that watch one user id: "L" for the physical lab, a
// user's number for that user's sandbox, and the placeholder room 0 that every session
// is in until it joins a real one. One strand owns every room: the members and their
// inboxes, the two timers and the bus receiver of each room, and the batch of recorded
// values. Sessions and the room tasks reach them only through the calls below, which
// run on that strand one at a time in arrival order.
//
// A real room runs three loops from its creation to its deletion, all on the strand:
// the live tick ("setup_refreshed" every live period), the recordable tick (the batch
// of recorded values as "recordables_updated" every recordable period, when it holds
// something) and the bus loop, which forwards the texts addressed to the room's user
// (TxWebSocket) at once and collects the room's recorded values into the batch (device
// values into "d", stored user parameters into "u", each in arrival order). The
// bus reaches them through an awaitable receive on the strand: no thread per room.
// Deleting the room cancels both timers and the bus receive; the loops end at their
// next wait and drop the batch.
//
// Broadcasting never waits: each member's inbox holds at most kInboxCapacity texts,
// and a member whose inbox is full (or whose session is gone) is dropped from the room
// and its inbox closed, which tells its session to close the connection (1013): a
// browser is never left connected to a room that no longer sends to it. (A session
// empties its inbox as texts arrive, and the bus loop gives the members a moment to do
// so between two texts, so an inbox fills up only when its session stalls.)
//
// A join is answered to the newcomer at once, but told to the other members at most once
// a pause per room (kJoinedPause, or the live period when shorter): joins that come
// faster (a client that joins again and again, or goes back and forth between two rooms)
// are told together in one "joined" at the end of the pause, so that what one member
// does cannot fill the others' inboxes. The text names only the room, so nothing is lost
// in telling several joins as one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/device/user.hpp"
#include "kt_app_lib/state.hpp"

namespace kt_ws::server {

namespace asio = boost::asio;
using common::user::UserId;

// One outgoing text, shared by every member it is sent to.
using Text = std::shared_ptr<const std::string>;
// A session's inbox: room texts and the session's own replies, written in order by its
// one writer. Safe to use from any thread.
using Inbox = asio::experimental::concurrent_channel<void(boost::system::error_code, Text)>;
using InboxPtr = std::shared_ptr<Inbox>;
using ClientId = std::uint32_t;

// Texts waiting in a session's inbox. The session's pump takes texts out as they come,
// and the room lets its members run between two texts of the bus (a backlog stays on the
// bus, which holds it), so only a session that has stalled overflows its inbox.
inline constexpr std::size_t kInboxCapacity = 16;
// How long the room lets its members catch up after a text of the bus before it takes
// the next one, once a member's inbox holds half its capacity (a burst; texts that come
// one at a time pass without a wait). A member still holding texts then is left behind:
// the room waits for it no more until its inbox is seen empty, so a stuck session costs
// its room this once. It is long beside a thread's wait for a core on a busy machine, so
// that a session that is merely waiting its turn is never taken for a stuck one.
inline constexpr std::chrono::milliseconds kCatchUp{100};

// The longest a room waits before it tells its members of a join (see above).
inline constexpr std::chrono::milliseconds kJoinedPause{100};

inline const UserId kPlaceholderRoom = UserId::user(0);

// The "joined" text of a room: the answer to a join, and what the other members are told.
Text joined_text(const UserId& room);

struct RoomPeriods {
  std::chrono::milliseconds live{100};
  std::chrono::milliseconds recordable{100};
  // A period of 0 cannot drive a timer: it is raised to 1 ms.
  RoomPeriods normalized() const;
};

class WsServer : public std::enable_shared_from_this<WsServer> {
 public:
  WsServer(asio::any_io_executor executor, RoomPeriods periods);
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Puts the inbox into the room (creating the room and starting its tasks when it is
  // new), keeps `state` for rooms created from now on, and sends "joined" with the
  // room's user id to the newcomer at once and to the other members within a pause (see
  // above). Answers the member's id, unique within the room.
  asio::awaitable<ClientId> join_room(UserId room, kt_app_lib::AppState state, InboxPtr inbox);
  // Removes the member (an unknown id removes nothing). A real room left empty is
  // deleted and its tasks stopped; the placeholder room stays. Completes once done.
  asio::awaitable<void> leave_room(UserId room, ClientId id);
  // The same without waiting (a session that ends).
  void post_leave_room(UserId room, ClientId id);
  // The user ids of all rooms, the placeholder room included while it exists.
  asio::awaitable<std::vector<UserId>> list_rooms();
  // Offers the text to every member of the room without waiting; nothing when there is
  // no such room.
  void send_message(UserId room, std::string text);
  // Deletes every room and stops its tasks (server stop). Later joins are refused: the
  // session is put in no room. The members' inboxes stay open, since a closed inbox tells a
  // session that its room dropped it; the server ends the sessions itself.
  void stop();

  const RoomPeriods& periods() const { return periods_; }

 private:
  struct RoomTasks;
  struct Member {
    InboxPtr inbox;
    bool behind = false;  // not waited for (see kCatchUp)
    // Texts sent to it since its inbox was last seen empty: a backlog building up.
    std::size_t queued = 0;
    // Another member has joined since the room last told it of a join.
    bool owes_joined = false;
    // Its inbox was seen empty: it keeps up again, whoever saw it.
    void caught_up() {
      behind = false;
      queued = 0;
    }
  };
  struct Room {
    std::unordered_map<ClientId, Member> clients;
    std::shared_ptr<RoomTasks> tasks;  // none for the placeholder room
    // Which room of this id it is: a timer's wait that ends after its room was deleted
    // must not act for a newer room of the same id.
    std::uint64_t serial = 0;
    // Armed for a pause after the room told its members of a join; joins meanwhile are
    // told when it expires.
    std::unique_ptr<asio::steady_timer> joined_pause;
  };

  // ---- on the strand ----
  asio::awaitable<ClientId> do_join(UserId room, kt_app_lib::AppState state, InboxPtr inbox);
  asio::awaitable<void> do_leave(UserId room, ClientId id);
  asio::awaitable<std::vector<UserId>> do_list();
  void leave(const UserId& room, ClientId id);
  ClientId add_client_to_room(const UserId& room, std::optional<ClientId> id, InboxPtr inbox);
  void send_ws_message(const UserId& room, const Text& text);
  // Offers the text to one member; a member that cannot take it is dropped as above.
  // False: it was dropped.
  bool offer(const UserId& room, ClientId id, Member& member, const Text& text);
  // Tells the members that owe it of the joins since they were last told, then pauses.
  void tell_joins(const UserId& room, Room& r);
  // Yields the strand until the members have taken what their inboxes hold (see
  // kCatchUp).
  asio::awaitable<void> let_members_catch_up(UserId room);
  void start_tasks(const UserId& room, Room& r);
  static void stop_tasks(RoomTasks& tasks);
  ClientId draw_id();

  // Each loop keeps the server alive until the room's deletion ends it.
  static asio::awaitable<void> live_loop(std::shared_ptr<WsServer> self, std::shared_ptr<RoomTasks> tasks);
  static asio::awaitable<void> recordable_loop(std::shared_ptr<WsServer> self, std::shared_ptr<RoomTasks> tasks);
  static asio::awaitable<void> bus_loop(std::shared_ptr<WsServer> self, std::shared_ptr<RoomTasks> tasks);

  asio::strand<asio::any_io_executor> strand_;
  const RoomPeriods periods_;
  std::optional<kt_app_lib::AppState> state_;  // from the most recent join
  std::unordered_map<UserId, Room> rooms_;
  std::mt19937 rng_;
  std::uint64_t rooms_made_ = 0;
  bool stopped_ = false;
};

}  // namespace kt_ws::server
