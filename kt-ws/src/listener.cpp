#include "listener.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/system/limits.hpp"
#include "kit/log.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/server/accept.hpp"
#include "kt_app_lib/server/framing.hpp"
#include "log_targets.hpp"

namespace kt_ws::server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kHandshakeTimeout{30};
constexpr std::uint32_t kMaxRequestHeader = 8192;

// The open sockets when `cap` connections are allowed: a sixteenth (at least one) stays
// for the connections that are still upgrading.
std::size_t sockets_within(std::size_t cap) { return cap > 1 ? cap - std::max<std::size_t>(1, cap / 16) : 1; }

// The connection places: a holder's share is a quarter of them, but never fewer than
// one account's open sockets, which track() bounds itself with its own closing codes.
std::size_t places_of(const Limits& limits) {
  return common::system::connection_cap(limits.connections, common::system::descriptor_limit());
}

void log_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    kit::log::error(kLog, "Error: {}", x.what());
  }
}

// Takes `n` bytes that the socket is known to hold already.
boost::system::error_code take_held(tcp::socket& socket, char* to, std::size_t n) {
  while (n > 0) {
    boost::system::error_code ec;
    const std::size_t got = socket.read_some(asio::buffer(to, n), ec);
    if (ec) return ec;
    to += got;
    n -= got;
  }
  return {};
}

// Reads the upgrade request and not a byte after it: what the client sent behind it (its
// first frames, which may come in the same packet) stays in the socket, where the
// WebSocket stream reads it. The bytes the socket holds are looked at before they are
// taken, and only the request's are taken; the wait for more goes through the stream, so
// that the handshake's deadline and a close for a newcomer end it.
asio::awaitable<boost::system::error_code> read_upgrade(beast::tcp_stream& stream,
                                                        http::request_parser<http::empty_body>& parser) {
  auto& socket = stream.socket();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);  // for the looks and takes, which must never wait
  if (ec) co_return ec;
  struct Blocking {
    tcp::socket& socket;
    ~Blocking() {
      boost::system::error_code ignored;
      socket.non_blocking(false, ignored);
    }
  } restore{socket};
  // Grows with what has come: a connection that sent half a header holds no more.
  std::vector<char> head;
  std::size_t taken = 0;
  for (;;) {
    if (taken == kMaxRequestHeader) co_return http::error::header_limit;
    // The request is not complete, so its next byte is the request's too.
    head.resize(taken + 1);
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(head.data() + taken, 1), kAwait);
    if (rec) co_return rec;
    taken += n;
    const std::size_t waiting = std::min<std::size_t>(socket.available(ec), kMaxRequestHeader - taken);
    if (ec) co_return ec;
    head.resize(taken + waiting);
    std::size_t seen = socket.receive(asio::buffer(head.data() + taken, waiting), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block) {
      seen = 0;
      ec = {};
    }
    if (ec) co_return ec;
    const std::size_t header = parser.put(asio::buffer(head.data(), taken + seen), ec);
    if (ec == http::error::need_more) {
      if (auto taking = take_held(socket, head.data() + taken, seen)) co_return taking;
      taken += seen;
      continue;
    }
    if (ec) co_return ec;
    if (header > taken) {
      if (auto taking = take_held(socket, head.data() + taken, header - taken)) co_return taking;
    }
    // An upgrade has no body.
    if (!parser.is_done()) co_return http::error::unexpected_body;
    co_return boost::system::error_code{};
  }
}

template <class Request>
asio::awaitable<void> reply(beast::tcp_stream& stream, const Request& req, http::status status,
                            std::string_view content_type = {}, std::string body = {}) {
  http::response<http::string_body> res{status, req.version()};
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(stream, res, kAwait);
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

WsListener::WsListener(asio::io_context& io, std::shared_ptr<const session::ServerContext> ctx, Limits limits)
    : io_(io),
      ctx_(std::move(ctx)),
      acceptor_(asio::make_strand(io)),
      watch_timer_(acceptor_.get_executor()),
      limits_(limits),
      connections_(places_of(limits), std::max(common::share::quarter(places_of(limits)), limits.per_account)),
      max_sockets_(sockets_within(connections_.cap())),
      sockets_({.capacity = max_sockets_, .share = limits.per_account}),
      send_budget_(std::make_shared<session::SendBudget>(limits.send_budget)) {}

std::expected<void, boost::system::error_code> WsListener::bind(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

tcp::endpoint WsListener::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void WsListener::start() {
  asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), log_exception);
  asio::co_spawn(acceptor_.get_executor(), watch_loop(shared_from_this()), log_exception);
}

void WsListener::stop() {
  std::map<std::uint64_t, std::weak_ptr<session::WsSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    sessions.swap(sessions_);
  }
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    self->watch_timer_.cancel();
  });
  ctx_->rooms->stop();
  for (auto& [key, tracked] : sessions)
    if (auto s = tracked.lock()) s->close();
}

bool WsListener::track(std::uint64_t key, const std::shared_ptr<session::WsSession>& s) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  sessions_.emplace(key, s);
  return true;
}

void WsListener::untrack(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  sessions_.erase(key);
}

// Once a live period. The count moves after the write that ended a session, so a socket
// whose client sends nothing is closed within a period of that write; the checks read
// the database only for sessions whose verdict is not remembered (several sockets of
// one session share one verdict).
asio::awaitable<void> WsListener::watch_loop(std::shared_ptr<WsListener> self) {
  const auto period = self->ctx_->rooms->periods().live;
  auto seen = self->ctx_->sessions->ends();
  for (;;) {
    {
      // stop() sets the flag, then cancels the timer on this strand: a look that finds
      // the flag unset arms the timer before that cancel runs.
      std::lock_guard lock(self->mutex_);
      if (self->stopped_) co_return;
    }
    self->watch_timer_.expires_after(period);
    if (auto [ec] = co_await self->watch_timer_.async_wait(kAwait); ec) co_return;
    // Read before the checks: a session ended while they run moves it again.
    const auto now = self->ctx_->sessions->ends();
    if (now == seen) continue;
    seen = now;
    std::vector<std::shared_ptr<session::WsSession>> open;
    {
      std::lock_guard lock(self->mutex_);
      if (self->stopped_) co_return;
      open.reserve(self->sessions_.size());
      for (const auto& [key, tracked] : self->sessions_)
        if (auto s = tracked.lock()) open.push_back(std::move(s));
    }
    if (open.empty()) continue;
    auto checking = asio::co_spawn(
        self->checks_,
        [&open]() -> asio::awaitable<void> {
          for (const auto& s : open)
            if (!s->login().check()) s->end(websocket::close_code::policy_error);
          co_return;
        },
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_await std::move(checking);
  }
}

asio::awaitable<void> WsListener::accept_loop(std::shared_ptr<WsListener> self) {
  // Each connection gets a strand of its own on the server's threads.
  co_await kt_app_lib::server::accept_connections(
      self->acceptor_, self->connections_, kLog, "Error accepting a connection",
      [&self] { return asio::make_strand(self->io_); },
      [&self](tcp::socket socket, common::system::ConnectionCap::Slot slot) {
        auto ex = socket.get_executor();
        asio::co_spawn(ex, serve(self, std::move(socket), std::move(slot)), log_exception);
      });
}

asio::awaitable<void> WsListener::serve(std::shared_ptr<WsListener> self, tcp::socket socket,
                                        common::system::ConnectionCap::Slot slot) {
  const auto& ctx = self->ctx_;
  beast::tcp_stream stream(std::move(socket));
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kMaxRequestHeader);
  stream.expires_after(kHandshakeTimeout);
  // Until its upgrade request has come, the connection may be let go for a newer one.
  // The strand runs the close after this frame is gone at the latest; the flag says so.
  const auto alive = std::make_shared<tcp::socket*>(&stream.socket());
  slot.idle([ex = stream.get_executor(), weak = std::weak_ptr(alive)] {
    asio::post(ex, [weak] {
      boost::system::error_code ec;
      if (auto s = weak.lock()) (*s)->close(ec);
    });
  });
  const auto ec = co_await read_upgrade(stream, parser);
  if (!slot.busy() || ec) co_return;
  const auto& req = parser.get();

  kt_app_lib::server::framing::Fields fields;
  for (const auto& f : req) fields.emplace_back(std::string_view(f.name_string()), std::string_view(f.value()));
  if (auto fault = kt_app_lib::server::framing::fault(req.version(), fields)) {
    kit::log::info(kLog, "WebSocket upgrade refused: {}", *fault);
    co_await reply(stream, req, http::status::bad_request);
    co_return;
  }
  if (auto host = kt_app_lib::server::framing::host_of(fields)) {
    boost::system::error_code ec;
    const auto local = stream.socket().local_endpoint(ec);
    if (!ctx->hosts.allows(*host, ec ? std::string() : local.address().to_string())) {
      kit::log::info(kLog, "WebSocket upgrade refused: a Host that does not name this server");
      co_await reply(stream, req, http::status::bad_request);
      co_return;
    }
  }

  const std::string_view target = req.target();
  if (target.substr(0, target.find('?')) != "/ws/") {
    co_await reply(stream, req, http::status::not_found);
    co_return;
  }
  if (req.method() != http::verb::get) {
    co_await reply(stream, req, http::status::method_not_allowed);
    co_return;
  }
  std::optional<std::string_view> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) origin = it->value();
  if (!ctx->origin_allowed(origin, req[http::field::host])) {
    kit::log::warn(kLog, "WebSocket refused for the origin {}", kit::debug(std::string(origin.value_or(""))));
    co_await reply(stream, req, http::status::forbidden);
    co_return;
  }
  // The resolver reads the database: off the I/O threads.
  const std::string cookie_header(req[http::field::cookie]);
  auto resolving = asio::co_spawn(
      self->checks_,
      [&]() -> asio::awaitable<std::optional<access::Admission>> { co_return ctx->sessions->admit(cookie_header); },
      asio::use_awaitable);
  const auto account = co_await std::move(resolving);
  if (!account) {
    const auto refusal = kt_app_lib::error::error_response(
        kt_app_lib::error::Error::response(kt_app_lib::error::ResponseErrorCode::Unauthorized));
    co_await reply(stream, req, static_cast<http::status>(refusal.status), refusal.content_type, refusal.body);
    co_return;
  }
  // Admitted: the connection's place is its account's from now.
  if (!slot.move_to(common::share::Holder::account(account->user.account_id))) {
    kit::log::info(kLog, "WebSocket of account {} refused: the account holds its share of the connections",
                   account->user.account_id);
    co_await reply(stream, req, http::status::service_unavailable);
    co_return;
  }

  stream.expires_never();  // the WebSocket keeps its own handshake timeout
  session::WebSocket ws(std::move(stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kHandshakeTimeout;  // the closing handshake's too
  // A browser answers pings by itself, so one that is there stays connected however long
  // its user does nothing; a peer that is gone, or reads nothing, is let go.
  timeouts.idle_timeout = 2 * self->limits_.ping_answer;  // Beast pings after half of it
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(session::kMaxFrame);
  if (auto [ec] = co_await ws.async_accept(req, kAwait); ec) co_return;

  auto s = std::make_shared<session::WsSession>(std::move(ws), ctx, std::move(*account), self->checks_.get_executor(),
                                                session::Allowance{self->send_budget_, self->limits_.closing});
  std::uint64_t key = 0;
  {
    std::lock_guard lock(self->mutex_);
    key = self->next_key_++;
  }
  // A socket in its closing handshake has nothing more to give its client: its places
  // may go to a newcomer (its client may never answer the close). Called only while run()
  // runs, inside this frame.
  s->on_closing([&slot, weak = std::weak_ptr(s)] {
    slot.idle([weak] {
      if (auto closing = weak.lock()) closing->close();
    });
  });
  if (!self->track(key, s)) co_return;
  // A socket that makes room for this one is let go by its place (see hold_place).
  auto place = self->sockets_.take(common::share::Holder::account(s->account().account_id), {.evict = true});
  if (!place) {
    kit::log::info(kLog, "WebSocket of account {} refused: no socket place to be had", s->account().account_id);
    s->end(websocket::close_code::try_again_later);
  } else {
    s->hold_place(std::move(*place));
  }
  co_await s->run();
  self->untrack(key);
}

}  // namespace kt_ws::server
