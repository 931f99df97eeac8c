#include "session.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "kit/log.hpp"
#include "kit/time.hpp"
#include "kt_app_lib/handlers/message.hpp"
#include "kt_events/error.hpp"
#include "kt_ws/vocab.hpp"

namespace kt_ws::session {

namespace {

namespace asio = boost::asio;
namespace websocket = beast::websocket;
using kt_app_lib::handlers::HandlerMessage;
using kt_app_lib::handlers::HandlerResponse;
using kt_events::request::RequestMessage;
using server::UserId;

constexpr std::string_view kLog = "kt_ws::session";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Keys of the kinds of bad request a session logs as repeated errors.
constexpr std::uint64_t kBadName = 0, kUnimplemented = 1, kFailed = 2;
// What a queued text costs beyond its bytes (its place in the queue and its share of the
// text's control block), so that a flood of tiny texts is bounded too.
constexpr std::size_t kTextCharge = 64;
// The age timer looks at the clock at least this often: the login's end is a time of
// the wall clock, which may be set forward (a time synchronisation) while it waits.
constexpr std::chrono::seconds kAgeRecheck{10};

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The end of a connection that needs no report: the peer closed or went away, or the
// server stopped the session.
bool quiet_end(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::bad_descriptor || ec == beast::error::timeout;
}

}  // namespace

WsSession::WsSession(WebSocket ws, std::shared_ptr<const ServerContext> ctx, access::Admission admission,
                     asio::any_io_executor checks, Allowance allowance)
    : ws_(std::move(ws)),
      ctx_(std::move(ctx)),
      account_(admission.user),
      login_(std::move(admission.login)),
      checks_(std::move(checks)),
      allowance_(std::move(allowance)),
      doorbell_(ws_.get_executor(), 1),
      watch_timer_(ws_.get_executor()),
      tx_(ctx_->state->channels().tx),
      inbox_(std::make_shared<server::Inbox>(ws_.get_executor(), server::kInboxCapacity)) {
  queued_part_ = allowance_.budget->part(account_.account_id);
}

void WsSession::hold_place(common::share::Pool::Lease place) {
  place_ = std::move(place);
  let_place_go_ = [weak = weak_from_this()](common::share::Why why) {
    auto self = weak.lock();
    if (!self) return;
    kit::log::info(kLog, "WebSocket of account {} closed to make room for a newcomer", self->account_.account_id);
    self->end(why == common::share::Why::OverShare ? websocket::close_code::policy_error
                                                   : websocket::close_code::try_again_later);
  };
  place_.evictable(let_place_go_);
}

void WsSession::close() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->cut_now(); });
}

void WsSession::end(websocket::close_code code) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), code] { self->end_now(code); });
}

void WsSession::end_now(websocket::close_code code) {
  if (ending_) return;
  ending_ = code;
  inbox_->close();
  drop_queue();
  watch_timer_.cancel();  // the watch moves on to the closing's deadline
  ring();
  place_.release();  // a socket that closes holds no place
  if (on_closing_) std::exchange(on_closing_, nullptr)();
}

// The inbox is closed first (by end_now), so the pump, which wakes to a closed inbox,
// sees an end of the session's own and not a drop by its room.
void WsSession::cut_now() {
  cut_ = true;
  end_now(websocket::close_code::going_away);
  boost::system::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

void WsSession::drop_queue() {
  queue_.clear();
  queued_part_.shrink(std::exchange(queued_bytes_, 0));
}

void WsSession::ring() {
  // A full doorbell has rung already; the writer looks at the whole queue when it wakes.
  (void)doorbell_.try_send(boost::system::error_code{});
}

// A loop of run() like the others, so no wait of its outlives the session: a timer
// callback that holds the session would keep it (and its socket) alive past its end.
awaitable<void> WsSession::watch() {
  const auto expires_at = login_->expires_at();
  while (!ending_) {
    if (!expires_at) {
      watch_timer_.expires_at(asio::steady_timer::time_point::max());  // until end_now
    } else if (const std::int64_t left = *expires_at - kit::time::now_ms(); left <= 0) {
      kit::log::info(kLog, "WebSocket of account {} closed: its session has expired", account_.account_id);
      end_now(websocket::close_code::policy_error);
      break;
    } else {
      watch_timer_.expires_after(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(left), kAgeRecheck));
    }
    // Cancelled by end_now (then the closing's deadline follows) or by the end of run().
    (void)co_await watch_timer_.async_wait(kAwait);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  }
  watch_timer_.expires_after(allowance_.closing);
  if (auto [ec] = co_await watch_timer_.async_wait(kAwait); ec) co_return;
  kit::log::info(kLog, "WebSocket of account {} dropped: it did not close within {} ms", account_.account_id,
                 allowance_.closing.count());
  boost::system::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

awaitable<bool> WsSession::stands() {
  if (auto known = login_->known()) co_return *known;
  // The check runs to its end whatever happens to the connection (it holds its own
  // reference to the login).
  auto checking = asio::co_spawn(
      checks_, [login = login_]() -> awaitable<bool> { co_return login->check(); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return co_await std::move(checking);
}

awaitable<void> WsSession::run() {
  kit::log::debug(kLog, "WsSession started...");
  using namespace asio::experimental::awaitable_operators;
  try {
    // A session ended between its admission and now was not seen by the listener's watch.
    if (!co_await stands()) end_now(websocket::close_code::policy_error);
    co_await join_room(server::kPlaceholderRoom, server::kPlaceholderRoom);
    co_await (reader() || (pump() && writer() && watch()));
  } catch (const std::exception& e) {
    kit::log::error(kLog, "Error: {}", e.what());
  }
  on_closing_ = nullptr;  // what it reaches belongs to the connection, which ends now
  inbox_->close();
  drop_queue();
  if (id_) ctx_->rooms->post_leave_room(room_, *id_);
  kit::log::debug(kLog, "WsSession closed for {} in room {}", id_.value_or(0), room_.to_string());
}

void WsSession::enqueue(server::Text text) {
  if (ending_) return;
  const std::size_t cost = text->size() + kTextCharge;
  const bool alone = queue_.empty();
  if ((!alone && queued_bytes_ + cost > kMaxQueuedBytes) || !queued_part_.grow(cost, {.anyway = alone})) {
    kit::log::info(kLog, "WebSocket of account {} closed: it reads too slowly ({} bytes waiting)", account_.account_id,
                   queued_bytes_);
    end_now(websocket::close_code::try_again_later);
    return;
  }
  queued_bytes_ += cost;
  queue_.push_back(std::move(text));
  ring();
}

void WsSession::drain_inbox() {
  while (!ending_ && inbox_->try_receive([this](boost::system::error_code, server::Text text) {
    if (text) enqueue(std::move(text));
  })) {
  }
}

// The inbox closes when the session ends or is cut (both set ending_ first) and when the
// room drops the session (the inbox refused a text).
awaitable<void> WsSession::pump() {
  for (;;) {
    auto [ec, text] = co_await inbox_->async_receive(kAwait);
    if (ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (!ending_) {
        kit::log::info(kLog, "WebSocket of account {} closed: dropped from room {}", account_.account_id,
                       room_.to_string());
        end_now(websocket::close_code::try_again_later);
      }
      co_return;
    }
    if (text) enqueue(std::move(text));
    drain_inbox();
  }
}

awaitable<void> WsSession::writer() {
  for (;;) {
    if (ending_) {
      if (!cut_) co_await ws_.async_close(*ending_, kAwait);
      co_return;
    }
    if (queue_.empty()) {
      // Only a cancellation (the reader has ended) fails the wait: the doorbell stays open.
      if (auto [ec] = co_await doorbell_.async_receive(kAwait); ec) co_return;
      continue;
    }
    const server::Text text = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= text->size() + kTextCharge;
    queued_part_.shrink(text->size() + kTextCharge);
    ws_.text(true);
    auto [wec, n] = co_await ws_.async_write(asio::buffer(*text), kAwait);
    if (wec) {
      if (!quiet_end(wec)) kit::log::error(kLog, "Error: {}", wec.message());
      co_return;
    }
  }
}

// Beast reassembles a message sent in fragments, so such a text is served as one
// message; the size limit applies to the whole of it.
awaitable<void> WsSession::reader() {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws_.async_read(buffer, kAwait);
    if (ec) {
      if (!quiet_end(ec)) kit::log::error(kLog, "Error: {}", ec.message());
      co_return;
    }
    if (!ws_.got_text()) {  // binary messages are not part of the protocol
      buffer.consume(buffer.size());
      continue;
    }
    if (ending_) {  // closing: nothing more is served
      buffer.consume(buffer.size());
      continue;
    }
    const std::string frame = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    // Heard from: its turn in its account's line starts again.
    if (place_.held()) place_.evictable(let_place_go_);
    if (!co_await stands()) {
      kit::log::info(kLog, "WebSocket of account {} closed: its session has ended", account_.account_id);
      end_now(websocket::close_code::policy_error);
      continue;
    }
    if (!co_await handle_text(frame)) end_now(websocket::close_code::normal);
    // A client's burst of requests keeps the strand busy: what its handlers sent to the
    // room meanwhile moves on to the send queue before the next one.
    drain_inbox();
  }
}

awaitable<bool> WsSession::handle_text(std::string_view frame) {
  const std::string_view text = trim(frame);
  RequestMessage request = RequestMessage::from_json_or_default(text);
  kit::log::debug(kLog, "{}", kit::log::clip(kit::debug(request)));
  if (!vocab::is_request_name(request.request)) {
    const kt_events::error::Error lookup = kit::Case<"InvalidAction", std::string>{kit::log::clip(request.request)};
    bad_requests_.fail_for(kBadName, "Request Error: {}", kit::debug(lookup));
    co_return true;
  }
  const std::string name = request.request;  // the request itself moves into the handler's message
  if (name == "join") co_return co_await handle_join_room(request);
  if (name == "list_rooms") {
    co_await list_rooms();
    co_return true;
  }

  HandlerMessage message{room_, app_user_id_, std::move(request), kt_app_lib::handlers::Browser{}, ctx_->state};
  dispatch::HandlerResult result;
  if (name == "refresh_devices") {
    result = refresh_devices(message);
  } else if (dispatch::is_handled_request(name)) {
    if (auto h = ctx_->handlers.find(name); h != ctx_->handlers.end()) {
      result = h->second(std::move(message));
    } else {
      result = std::unexpected(kt_app_lib::error::Error::generic("Request handler not available: " + name));
    }
  } else {
    bad_requests_.fail_for(kUnimplemented, "Unimplemented action: {}", kit::debug(kit::log::clip(text)));
    co_return true;
  }

  if (!result) {
    bad_requests_.fail_for(kFailed, "Response Error: {}", kit::log::clip(result.error().debug()));
    send_error_to_room(result.error());
  } else if (auto queued = co_await queue_events(*result); !queued) {
    kit::log::error(kLog, "Error queueing events: {}", queued.error().debug());
  }
  co_return true;
}

// The job queue holds its caller while it is full, so the events are handed over on a
// worker thread; the session reads its next request once they are queued.
awaitable<std::expected<void, kt_app_lib::error::Error>> WsSession::queue_events(HandlerResponse& response) {
  if (response.events.empty() || !ctx_->blocking) co_return response.queue_log_events(ctx_->queue);
  auto hand_over = [&]() -> awaitable<std::expected<void, kt_app_lib::error::Error>> {
    co_return response.queue_log_events(ctx_->queue);
  };
  // No cancellation: the hand-over runs to its end (it holds `response` by reference).
  auto queued = asio::co_spawn(*ctx_->blocking, hand_over,
                               asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return co_await std::move(queued);
}

void WsSession::send_error_to_room(const kt_app_lib::error::Error& error) {
  auto sent = kt_app_lib::handlers::send_websocket_tx_message(room_, "error", kit::to_json(error.debug()), tx_);
  if (!sent) kit::log::error(kLog, "{}", sent.error().debug());
}

// A join the account may not make is treated like an unreadable one: the session ends.
awaitable<bool> WsSession::handle_join_room(const RequestMessage& request) {
  auto join = kit::from_value<vocab::JoinMessage>(request.payload);
  if (!join) co_return false;
  const UserId account = UserId::user(account_.account_id);
  const UserId room = join->user_id.value;
  if (join->app_user_id.value != account) co_return false;
  if (!(room.is_lab() || room == account || account_.is_admin)) co_return false;
  co_await join_room(room, join->app_user_id.value);
  co_return true;
}

// A join of the room the session is in already changes nothing: it is answered to the
// session alone, and its room tells the others nothing.
awaitable<void> WsSession::join_room(UserId room, UserId app_user_id) {
  if (id_ && room == room_) {
    app_user_id_ = app_user_id;
    (void)co_await inbox_->async_send(boost::system::error_code{}, server::joined_text(room), kAwait);
    co_return;
  }
  if (id_) co_await ctx_->rooms->leave_room(room_, *id_);
  const server::ClientId id = co_await ctx_->rooms->join_room(room, ctx_->state, inbox_);
  room_ = room;
  app_user_id_ = app_user_id;
  id_ = id;
}

// One frame per room id, through the inbox so that the writer stays the only writer.
awaitable<void> WsSession::list_rooms() {
  const std::vector<UserId> rooms = co_await ctx_->rooms->list_rooms();
  for (const UserId& room : rooms) {
    auto [ec] = co_await inbox_->async_send(boost::system::error_code{},
                                            std::make_shared<const std::string>(room.to_string()), kAwait);
    if (ec) co_return;
  }
}

// The payload is read before anything changes, so a bad one leaves the lab's devices
// as they were and comes back as an error frame.
dispatch::HandlerResult WsSession::refresh_devices(const HandlerMessage& message) {
  auto refresh = kit::from_value<vocab::RefreshDevicesMessage>(message.request.payload);
  if (!refresh) return std::unexpected(kt_app_lib::error::Error(kit::Case<"Json", kit::Error>{std::move(refresh.error())}));
  message.state->get_device_list(UserId::lab()).clear();
  if (refresh->force.value_or(false)) {
    if (auto sent = tx_.send(kt_events::events::GlobalEvent(kt_events::events::ResetLabDevices{})); !sent)
      kit::log::error(kLog, "{}", kit::debug(sent.error()));
  }
  return HandlerResponse{};
}

}  // namespace kt_ws::session
