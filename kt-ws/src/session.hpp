// WsSession: one browser connection, after the WebSocket handshake.
//
// Four loops on the connection's strand: the reader serves the client's text frames one
// at a time (Beast answers pings and closes itself); the pump takes every text out of the
// inbox as soon as it arrives and appends it to the session's send queue; the writer
// writes the send queue, one frame in flight; the watch keeps the session's clock (its
// age, then the closing's deadline). The loops end together, when the reader does, so
// nothing of the session outlives run(). The inbox is where the session's room puts its
// texts and where the session puts its own replies; since the pump empties it at once,
// it fills up only when the session's strand itself stalls, and the send queue takes what
// a client is slow to read, up to kMaxQueuedBytes and within its account's share of the
// server's SendBudget. A session that its room drops (its inbox refused a text: see
// rooms.hpp) or whose send queue would pass either bound gets the close code 1013 (try
// again later), so that its browser knows it missed texts and connects again; it is
// never left open and silent.
//
// The login stands only as long as its session does: before each request is served,
// whenever the server finds that a session may have ended (the listener's watch), and
// when its age runs out (the watch, idle or not), it is checked again, and a session
// that has ended gets the close code 1008 (policy violation).
//
// Each way to end has its own reason. The session's own end (1008, 1013, or a normal
// close after a bad join) closes the inbox and empties the send queue, so no room text
// goes out any more; the writer, the only writer, then sends the close frame once the
// frame in flight is out, and the reader reads (and serves nothing) until the client
// answers it. That closing has a deadline (Allowance::closing): a client that does not
// read, or never answers, has its connection dropped then. close() (server stop, or the
// place of a socket in its closing handshake given to a newcomer) drops the connection at
// once, with no close frame.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "kit/log_repeat.hpp"
#include "kt_app_lib/jobs/queue.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_events/events.hpp"
#include "kt_ws/access.hpp"
#include "kt_ws/dispatch.hpp"
#include "kt_app_lib/server/framing.hpp"
#include "kt_ws/server.hpp"
#include "rooms.hpp"
#include "send_budget.hpp"

namespace kt_ws::session {

namespace beast = boost::beast;
using server::asio::awaitable;
using WebSocket = beast::websocket::stream<beast::tcp_stream>;

// Shared, read-only, by every connection of one server.
struct ServerContext {
  std::shared_ptr<server::WsServer> rooms;
  kt_app_lib::AppState state;
  std::optional<kt_app_lib::jobs::JobQueueHandle> queue;
  dispatch::HandlerTable handlers;
  std::shared_ptr<const access::SessionResolver> sessions;
  server::OriginCheck origin_allowed;
  // The Host values the upgrade may carry (see kt_app_lib/server/framing.hpp).
  kt_app_lib::server::framing::HostRule hosts;
  // Where the sessions hand audit events to the job queue, which may hold its caller
  // while it is full; unset: on the session's own thread (tests without a full queue).
  std::optional<boost::asio::any_io_executor> blocking = std::nullopt;
};

// The largest text a client may send; a larger one ends the session.
inline constexpr std::size_t kMaxFrame = 65536;
// The most a session's send queue holds (the texts' bytes and a small charge per text)
// before the session is closed with 1013, when its account's share of the SendBudget is
// not smaller. A single larger text still goes out alone.
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;

// What the server gives each of its sessions.
struct Allowance {
  // Where the send queues' bytes are counted, by account; shared by every session.
  std::shared_ptr<SendBudget> budget;
  // How long closing may take: the frame in flight, the close frame and the client's
  // answer. Then the connection is dropped.
  std::chrono::milliseconds closing{30'000};
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  // `checks`: where a check of the login that reads the database runs.
  WsSession(WebSocket ws, std::shared_ptr<const ServerContext> ctx, access::Admission admission,
            boost::asio::any_io_executor checks, Allowance allowance);
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  // Joins the placeholder room, serves the connection until it ends, leaves the room.
  awaitable<void> run();
  // Called on the strand once the session starts to close, at most once and only while
  // run() runs (the listener lets the connection's place go then: a socket in its closing
  // handshake may be cut off for a newcomer). Set before run().
  void on_closing(std::function<void()> f) { on_closing_ = std::move(f); }
  // The socket's place among the open sockets (the listener's pool): it takes its turn in
  // its account's line from each message its client sends, is let go for a newcomer with
  // 1008 when its account went over its share and 1013 when the server was full, and is
  // given back once the session starts to close. Set before run().
  void hold_place(common::share::Pool::Lease place);
  // From any thread: drops the connection at once (see above).
  void close();
  // From any thread: closes the connection with `code` (see above); once only.
  void end(beast::websocket::close_code code);
  const access::Login& login() const { return *login_; }
  const access::SessionUser& account() const { return account_; }

 private:
  // On the strand.
  void end_now(beast::websocket::close_code code);
  void cut_now();
  // Whether the login still stands: from what is remembered, else checked on `checks_`.
  awaitable<bool> stands();
  awaitable<void> reader();
  awaitable<void> pump();
  awaitable<void> writer();
  // Moves what the inbox holds now into the send queue.
  void drain_inbox();
  void enqueue(server::Text text);
  // Empties the send queue and gives its bytes back to the budget.
  void drop_queue();
  void ring();
  // Ends the session when the login's age runs out, then the connection when closing
  // takes longer than allowed.
  awaitable<void> watch();
  // False: the session ends.
  awaitable<bool> handle_text(std::string_view frame);
  awaitable<bool> handle_join_room(const kt_events::request::RequestMessage& request);
  awaitable<void> join_room(server::UserId room, server::UserId app_user_id);
  awaitable<void> list_rooms();
  dispatch::HandlerResult refresh_devices(const kt_app_lib::handlers::HandlerMessage& message);
  void send_error_to_room(const kt_app_lib::error::Error& error);
  awaitable<std::expected<void, kt_app_lib::error::Error>> queue_events(kt_app_lib::handlers::HandlerResponse& response);

  WebSocket ws_;
  const std::shared_ptr<const ServerContext> ctx_;
  const access::SessionUser account_;
  const std::shared_ptr<const access::Login> login_;
  const boost::asio::any_io_executor checks_;
  const Allowance allowance_;
  // ---- on the strand ----
  std::optional<beast::websocket::close_code> ending_;  // the session's own end
  bool cut_ = false;                                    // close(): no close frame
  std::function<void()> on_closing_;
  common::share::Pool::Lease place_;                  // hold_place
  std::function<void(common::share::Why)> let_place_go_;  // ends the session for a newcomer
  // The send queue and what wakes the writer.
  std::deque<server::Text> queue_;
  std::size_t queued_bytes_ = 0;  // also held in the budget, by queued_part_
  common::share::Pool::Lease queued_part_;
  boost::asio::experimental::channel<void(boost::system::error_code)> doorbell_;
  boost::asio::steady_timer watch_timer_;
  const kt_events::events::Sender tx_;  // the bus, for error frames and lab resets
  server::InboxPtr inbox_;
  server::UserId room_ = server::kPlaceholderRoom;
  server::UserId app_user_id_ = server::kPlaceholderRoom;
  std::optional<server::ClientId> id_;  // none until the first join
  // A client that keeps sending bad requests is logged once per kind, then counted.
  kit::log::Repeated bad_requests_{"kt_ws::session"};
};

}  // namespace kt_ws::session
