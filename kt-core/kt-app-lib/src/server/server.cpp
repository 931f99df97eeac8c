#include "kt_app_lib/server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "body_budget.hpp"
#include "password_checks.hpp"
#include "upload_seats.hpp"
#include "common/io.hpp"
#include "common/share.hpp"
#include "common/system/connections.hpp"
#include "common/system/limits.hpp"
#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/db/secrets.hpp"
#include "kt_app_lib/jobs/queue.hpp"
#include "kt_app_lib/server/accept.hpp"
#include "kt_app_lib/server/answer.hpp"
#include "kt_app_lib/server/access.hpp"
#include "kt_app_lib/server/cookie_session.hpp"
#include "kt_app_lib/server/framing.hpp"
#include "kt_app_lib/server/origin.hpp"
#include "kt_app_lib/server/reply_memory.hpp"
#include "kt_app_lib/server/session_check.hpp"
#include "kt_app_lib/server/static_files.hpp"

namespace kt_app_lib::server::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "kt_app_lib::server::server";
constexpr std::string_view kUtilsTarget = "kt_app_lib::server::utils";
// How long a connection may wait for a request header, and a body for its next bytes.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kBodyStall = std::chrono::seconds(10);
// A body as a whole has a deadline too, or a client sending a byte now and then would
// hold its connection, its worker and its share of the body budget for as long as it
// liked: kBodyFirstWindow for its first kBodyFirstBytes, then one second more for each
// kBodyMinRate bytes after them.
constexpr auto kBodyFirstWindow = std::chrono::seconds(10);
constexpr std::uint64_t kBodyFirstBytes = 64 * 1024;
constexpr std::uint64_t kBodyMinRate = 16 * 1024;  // bytes a second
// After a failed accept the listener stays readable: a pause, doubled after each failure
// in a row, instead of a spin.
// How long, and for how many bytes, a refused client's further sending is read away.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1 << 20;
// The request workers' connections, the session checks' and the password checks' (see
// run()).
constexpr std::size_t kPoolSize = kRequestWorkers + kIoThreads + kPasswordWorkers;

// A span of a file as a Beast body, read in 16 KiB pieces (Beast's own file body sends
// whole files only).
struct FileRangeBody {
  struct value_type {
    beast::file file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  static std::uint64_t size(const value_type& v) { return v.length; }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(beast::error_code& ec) {
      body_.file.seek(body_.offset, ec);
      remain_ = body_.length;
    }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (remain_ == 0) return boost::none;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, sizeof buf_));
      const auto got = body_.file.read(buf_, want, ec);
      if (ec) return boost::none;
      if (got == 0) {
        ec = bhttp::error::short_read;  // the file shrank under us
        return boost::none;
      }
      remain_ -= got;
      return std::make_pair(const_buffers_type(buf_, got), remain_ > 0);
    }

   private:
    value_type& body_;
    std::uint64_t remain_ = 0;
    char buf_[16384];
  };
};

// Where the request workers that read a streaming route's body wait for its pieces. The
// pieces are read on the connection's loop; a stopping server wakes every waiter, since
// its loops run nothing more.
struct BodyWaits {
  std::mutex mutex;
  std::condition_variable woken;
  bool stopping = false;  // under `mutex`

  void stop() {
    std::lock_guard lock(mutex);
    stopping = true;
    woken.notify_all();
  }
};

// What every connection shares; read-only once serving starts (the body budget, the
// connection cap and the waits count).
struct Shared {
  AppState state;
  cookie::CookieKey key{};
  http::RouteConfig routes;
  std::optional<static_files::StaticFiles> files;
  web::request::AppData app;
  asio::thread_pool* workers = nullptr;
  asio::thread_pool* uploads = nullptr;  // the routes that read their bodies as they come
  std::unique_ptr<UploadSeats> seats = std::make_unique<UploadSeats>(kUploadWorkers);  // of `uploads`
  framing::HostRule hosts;
  std::unique_ptr<BodyBudget> budget = std::make_unique<BodyBudget>(kBodyBudget);
  std::unique_ptr<BodyWaits> waits = std::make_unique<BodyWaits>();
  std::unique_ptr<common::system::ConnectionCap> connections;
  asio::thread_pool* checks = nullptr;  // the session check of non-blocking routes
  PasswordChecks* passwords = nullptr;  // the routes that hash or check a password
  std::unique_ptr<session_check::Verdicts> verdicts = std::make_unique<session_check::Verdicts>();
  std::unique_ptr<ReplyMemory> replies = std::make_unique<ReplyMemory>();
  // The bytes replies hold while they are written (see write_reply()).
  std::unique_ptr<common::share::Pool> reply_bytes =
      std::make_unique<common::share::Pool>(common::share::Limits{kReplyBudget, common::share::quarter(kReplyBudget)});
  std::unique_ptr<cookie::OpenedCookies> cookies;  // under `key`
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The refusal of a request body, in the error envelope of every other failure.
web::HttpResponse body_refusal(unsigned status, std::string text) {
  auto reply = error::error_response(error::Error(error::HttpError{std::move(text)}));
  reply.status = status;
  return reply;
}

// Why a body read failed, for the route that reads it and for the log.
std::string body_fault(const beast::error_code& ec, std::size_t limit) {
  if (ec == bhttp::error::body_limit) return "request body over " + std::to_string(limit) + " bytes";
  if (ec == beast::error::timeout) return "request body stalled";
  return "request body broke off: " + ec.message();
}

// The pace of one body: when its reading began and how much has come, and from that
// the deadline of its next read (see kBodyFirstWindow). Used on the connection's loop.
class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;

  BodyPace() = default;
  // `progressed` runs after each read that brought bytes.
  explicit BodyPace(std::function<void()> progressed) : progressed_(std::move(progressed)) {}

  // The next read's deadline: kBodyStall from now, but never past the body's own.
  Clock::time_point next_deadline() {
    const auto now = Clock::now();
    if (!start_) start_ = now;
    const std::uint64_t beyond = got_ > kBodyFirstBytes ? got_ - kBodyFirstBytes : 0;
    const auto earned = std::chrono::milliseconds(beyond * 1000 / kBodyMinRate);
    return std::min(now + kBodyStall, *start_ + kBodyFirstWindow + earned);
  }
  void add(std::size_t bytes) {
    got_ += bytes;
    if (bytes > 0 && progressed_) progressed_();
  }

 private:
  std::optional<Clock::time_point> start_;
  std::uint64_t got_ = 0;
  std::function<void()> progressed_;
};

// Reads some of the body into `out`, each network read within the body's pace: the bytes
// read (0 only at its end) and the error that ended the read.
asio::awaitable<std::pair<beast::error_code, std::size_t>> read_body_piece(beast::tcp_stream& stream,
                                                                            beast::flat_buffer& buffer,
                                                                            Parser& parser, BodyPace& pace,
                                                                            std::span<char> out) {
  beast::error_code ec;
  std::size_t got = 0;
  while (!ec && got == 0 && !parser.is_done()) {
    parser.get().body().data = out.data();
    parser.get().body().size = out.size();
    stream.expires_at(pace.next_deadline());
    auto [rec, n] = co_await bhttp::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    ec = rec == bhttp::error::need_buffer ? beast::error_code{} : rec;
    got = out.size() - parser.get().body().size;
    pace.add(got);
  }
  co_return std::make_pair(ec, got);
}

// Reads the whole body into `body`; the string grows as the body comes (memory follows
// what was sent, not what was declared), to its Content-Length, or to at most one byte
// over `limit` (the parser refuses a body over it first). `progressed` runs after each
// piece.
asio::awaitable<beast::error_code> read_whole_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                   Parser& parser, std::size_t limit, std::string& body,
                                                   std::function<void()> progressed) {
  BodyPace pace(std::move(progressed));
  const auto length = parser.content_length();
  const std::size_t most = length ? static_cast<std::size_t>(*length) : limit + 1;
  body.resize(std::min<std::size_t>(most, 16 * 1024));
  std::size_t filled = 0;
  while (!parser.is_done()) {
    if (filled == body.size()) body.resize(std::min(most, 2 * body.size() + 1));
    auto [ec, got] = co_await read_body_piece(stream, buffer, parser, pace, std::span(body).subspan(filled));
    if (ec) co_return ec;
    filled += got;
  }
  body.resize(filled);
  co_return beast::error_code{};
}

// The body of a streaming route, read by the route on a request worker while the
// connection's coroutine waits for its reply. Each read() runs one piece on the
// connection's loop, straight into the caller's buffer, and blocks the worker until it is
// done: the worker never touches the socket, and the loop never blocks.
class StreamedBody final : public web::BodyReader {
 public:
  StreamedBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, std::size_t limit,
               BodyWaits& waits)
      : stream_(stream), buffer_(buffer), parser_(parser), limit_(limit), waits_(waits) {}
  StreamedBody(const StreamedBody&) = delete;
  StreamedBody& operator=(const StreamedBody&) = delete;

  std::expected<std::size_t, std::string> read(std::span<char> out) override {
    std::unique_lock lock(waits_.mutex);
    if (failed_) return std::unexpected(*failed_);
    if (out.empty() || parser_.is_done()) return 0;
    pending_ = true;
    lock.unlock();
    asio::co_spawn(stream_.get_executor(), piece(out), asio::detached);
    lock.lock();
    waits_.woken.wait(lock, [&] { return !pending_ || waits_.stopping; });
    if (pending_) failed_ = "the server is stopping";  // the loop will not read it now
    if (failed_) return std::unexpected(*failed_);
    return got_;
  }

  // After the route, on the connection's loop.
  bool over_limit() const { return over_limit_; }
  bool finished() const { return !failed_ && parser_.is_done(); }

 private:
  asio::awaitable<void> piece(std::span<char> out) {
    auto [ec, got] = co_await read_body_piece(stream_, buffer_, parser_, pace_, out);
    std::lock_guard lock(waits_.mutex);
    if (ec) {
      over_limit_ = ec == bhttp::error::body_limit;
      failed_ = body_fault(ec, limit_);
    }
    got_ = got;
    pending_ = false;
    waits_.woken.notify_all();
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const std::size_t limit_;
  BodyWaits& waits_;
  BodyPace pace_;  // on the connection's loop
  // Under waits_.mutex: a piece in flight, what it read, why the body ended early.
  bool pending_ = false;
  std::size_t got_ = 0;
  std::optional<std::string> failed_;
  bool over_limit_ = false;
};

struct Outcome {
  web::HttpResponse reply;
  std::optional<static_files::FileSpan> file;
};

// One event loop per I/O thread. A connection stays on the loop it was accepted onto
// until it closes, so its steps never change threads (no strand, no lock) and one
// loop's wake-ups never disturb another; the acceptor deals connections out in turn.
using Loops = std::vector<std::unique_ptr<asio::io_context>>;

std::string peer_text(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  return ec ? std::string("-") : ep.address().to_string();
}

std::string local_text(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.local_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

// The request's head; its body, when the server reads it, is set once read.
http::Request view(const bhttp::request<bhttp::buffer_body>& msg, std::string peer) {
  http::Request r;
  r.method = http::parse_method(std::string_view(msg.method_string()));
  r.target = std::string_view(msg.target());
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string_view::npos) r.query = r.target.substr(q + 1);
  r.headers.reserve(16);
  for (const auto& f : msg) r.headers.emplace_back(std::string_view(f.name_string()), std::string_view(f.value()));
  r.peer = std::move(peer);
  return r;
}

// The route's access rule beyond the login: a `{user_id}` segment names the lab, the
// session's own account, or any account for an administrator; administrator routes need
// the role. A permission depends on what the body does, so the body checks it
// (access.hpp). Reads nothing: safe on an I/O thread.
std::expected<void, error::Error> allowed(const http::Route& route, const http::Context& ctx) {
  if (route.access == http::Access::Open) return {};
  access::Rule rule;
  rule.administrator = route.access == http::Access::Administrator;
  if (auto in = access::check(ctx, rule); !in) return std::unexpected(std::move(in.error()));
  return {};
}

http::Reply call_route(const http::Route& route, http::Context& ctx) {
  if (auto in = allowed(route, ctx); !in) return std::unexpected(std::move(in.error()));
  // A large body held in memory is read into a value tree by its route (a JSON body,
  // within the value cap): it takes a slot of the parse gate, as an upload's parse
  // does, so that few such trees exist at once and the heap's freed pages go back after
  // each. An upload route takes its own; a nonblocking route reads no body.
  const bool parses_body = !route.streams_body && !route.nonblocking;
  const auto slot = ctx.app.parses->enter(parses_body ? ctx.request.body.size() : 0);
  if (!slot) return web::parse_gate::busy_reply();
  try {
    return route.handler(ctx);
  } catch (const std::exception& e) {
    return std::unexpected(error::Error::generic(std::string("route failed: ") + e.what()));
  }
}

// Applies a session check's verdict: a session that no longer stands is dropped, and
// its cookie removed, as if none had come.
void apply(session_check::Verdict verdict, http::Session& session) {
  if (verdict == session_check::Verdict::Stands) return;
  kit::log::info(kTarget, "session refused: {}", session_check::to_string(verdict));
  session.clear();
}

// The completion of a hop to a worker or check thread: the work there cannot be stopped
// part-way and holds the caller's state by reference, so it takes no cancellation from
// the connection (Asio 1.81 can also deliver one into a spawned coroutine that has just
// finished and freed its signal).
auto no_cancellation() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

// A route that is not open needs a login.
std::expected<void, error::Error> require_login(const http::Route& route, const http::Session& session) {
  if (route.access != http::Access::Open && !session.user())
    return std::unexpected(error::Error::response(error::ResponseErrorCode::Unauthorized));
  return {};
}

// admit() as far as it goes without the database: none when the request carries a
// session whose verdict is not kept.
std::optional<std::expected<void, error::Error>> admit_known(const http::Route& route, http::Session& session,
                                                             const Shared& sh) {
  if (session.id().empty()) return require_login(route, session);
  if (auto known = sh.verdicts->find(session.id(), session.state())) {
    apply(*known, session);
    return require_login(route, session);
  }
  return std::nullopt;
}

// Lets the request in: a session from a cookie must still stand (session_check.hpp),
// and a route that is not open needs a login. Reads the database when the request
// carries a session whose verdict is not kept: never on an I/O thread.
std::expected<void, error::Error> admit(const http::Route& route, http::Session& session, const Shared& sh) {
  if (auto known = admit_known(route, session, sh)) return std::move(*known);
  auto lease = sh.app.pool->acquire();
  if (!lease) return std::unexpected(error::Error(std::move(lease.error())));
  auto verdict = sh.verdicts->check(**lease, session.sealed());
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  apply(*verdict, session);
  return require_login(route, session);
}

http::Reply admit_and_call(const http::Route& route, http::Context& ctx, const Shared& sh) {
  if (auto in = admit(route, ctx.session, sh); !in) return std::unexpected(std::move(in.error()));
  return call_route(route, ctx);
}

// The reply kept for this request (reply_memory.hpp), when its session's verdict is kept
// and stands and the route's access rule lets it in: all of it read here, on the I/O
// thread, without the database.
std::optional<web::HttpResponse> kept_reply(const http::Route& route, const http::Context& ctx, const Shared& sh,
                                            const std::string& key, std::uint64_t epoch) {
  if (!ctx.session.id().empty() &&
      sh.verdicts->find(ctx.session.id(), ctx.session.state()) != session_check::Verdict::Stands)
    return std::nullopt;
  if (!require_login(route, ctx.session) || !allowed(route, ctx)) return std::nullopt;
  return sh.replies->find(key, epoch);
}

// admit() from an I/O thread: from the verdicts kept, else on a check thread.
// Never admit() here: the count may move between a look-up and the next, and admit()
// would then read the database on this thread.
asio::awaitable<std::expected<void, error::Error>> admit_here(const http::Route& route, http::Session& session,
                                                              const Shared& sh) {
  if (auto known = admit_known(route, session, sh)) co_return std::move(*known);
  auto checking = asio::co_spawn(
      *sh.checks, [&]() -> asio::awaitable<std::expected<void, error::Error>> { co_return admit(route, session, sh); },
      no_cancellation());
  co_return co_await std::move(checking);
}

// Runs an upload route on an upload worker, after its session check, when a worker is
// free and the account has no other upload running (upload_seats.hpp); else answers 503
// at once: a client that sends slowly then holds up no other request, and no account
// more than one worker.
asio::awaitable<http::Reply> run_upload(const http::Route& route, http::Context& ctx, const Shared& sh) {
  auto in = co_await admit_here(route, ctx.session, sh);
  if (!in) co_return std::unexpected(std::move(in.error()));
  const auto& user = ctx.session.user();
  if (!user) co_return std::unexpected(user.error());
  auto seat = sh.seats->take(user->id);
  if (!seat) co_return body_refusal(503, "the upload workers are busy, try again shortly");
  co_return co_await asio::co_spawn(
      *sh.uploads, [&]() -> asio::awaitable<http::Reply> { co_return call_route(route, ctx); }, no_cancellation());
}

// Runs a route that hashes or checks a password on a password-check thread, in a place
// of its caller's share (password_checks.hpp): its address, or its account once the
// session check has let it in. A check that finds no place, or whose place is let go for
// another holder's while it waits, answers 503 at once; its body does not run.
asio::awaitable<http::Reply> run_password_route(const http::Route& route, http::Context& ctx, const Shared& sh) {
  const auto busy = [] { return body_refusal(503, "the password checks are busy, try again shortly"); };
  auto holder = common::share::Holder::address(ctx.request.peer);
  const bool known = route.access != http::Access::Open;
  if (known) {
    auto in = co_await admit_here(route, ctx.session, sh);
    if (!in) co_return std::unexpected(std::move(in.error()));
    const auto& user = ctx.session.user();
    if (!user) co_return std::unexpected(user.error());
    holder = common::share::Holder::account(user->id);
  }
  auto place = sh.passwords->take(holder);
  if (!place) co_return busy();
  // Runs on the check thread while this frame waits for it.
  std::optional<http::Reply> reply;
  std::function<void()> work = [&] {
    try {
      reply = known ? call_route(route, ctx) : admit_and_call(route, ctx, sh);
    } catch (const std::exception& e) {
      reply = std::unexpected(error::Error::generic(std::string("route failed: ") + e.what()));
    }
  };
  // The outcome comes back on this coroutine's executor.
  auto running = await_answer([&sh, &place, &work](auto answer) {
    sh.passwords->run(std::move(*place), std::move(work), std::move(answer));
  });
  const bool ran = co_await std::move(running);
  if (!ran || !reply) co_return busy();
  co_return std::move(*reply);
}

// Runs one route body: a non-blocking one here, on the I/O thread, after its session
// check (from the verdicts kept, else on the check thread); an upload by run_upload();
// a password check by run_password_route(); any other, with its check, on a request
// worker (it may block), completing back on the connection's loop, unless the route
// keeps replies and one is kept for this request.
// A body on a worker cannot be stopped part-way (see no_cancellation()).
asio::awaitable<http::Reply> run_route(const http::Route& route, http::Context& ctx, const Shared& sh) {
  if (route.streams_body) co_return co_await run_upload(route, ctx, sh);
  if (route.checks_password) co_return co_await run_password_route(route, ctx, sh);
  if (!route.nonblocking) {
    std::string key;
    // Read before the body's queries: a write committed after this point retires the
    // reply kept below.
    const auto epoch = db::data_epoch();
    if (route.keeps_reply) {
      key = ReplyMemory::key_of(ctx);
      if (auto kept = kept_reply(route, ctx, sh, key, epoch)) co_return std::move(*kept);
    }
    co_return co_await asio::co_spawn(
        *sh.workers,
        [&]() -> asio::awaitable<http::Reply> {
          auto reply = admit_and_call(route, ctx, sh);
          if (route.keeps_reply && ctx.reply_keepable && reply && !ctx.session.changed())
            sh.replies->keep(std::move(key), epoch, *reply);
          co_return reply;
        },
        no_cancellation());
  }
  auto in = co_await admit_here(route, ctx.session, sh);
  if (!in) co_return std::unexpected(std::move(in.error()));
  co_return call_route(route, ctx);
}

// run_route(), or the refusal decided before the body was read. (One awaited call: g++ 12
// mishandles a co_await inside a conditional expression.)
asio::awaitable<http::Reply> run_unless_refused(const http::Route& route, http::Context& ctx,
                                                std::optional<error::Error>& refused, const Shared& sh) {
  if (refused) co_return std::unexpected(std::move(*refused));
  co_return co_await run_route(route, ctx, sh);
}

// The holder of a connection, or of a body, once its session is known.
common::share::Holder account_holder(const web::auth::User& user) { return common::share::Holder::account(user.id); }

// The session of the request's cookie: a cookie this key did not seal, or sealed too long
// ago, is no session at all.
http::Session open_session(const http::Request& req, const Shared& sh) {
  if (auto value = cookie::find_cookie(req.header("Cookie").value_or(""))) {
    if (auto sealed = sh.cookies->open(*value)) return http::Session(std::move(*sealed));
  }
  return {};
}

// `match` is the route table's answer for the request, found when its header came, and
// `session` that of its cookie. `refused`: why the request was refused before its body
// was read (its session did not stand); `body`: a streaming route's body.
asio::awaitable<Outcome> dispatch(const http::Request& req, http::Match match, http::Session& session,
                                  std::optional<error::Error>& refused, web::BodyReader* body, const Shared& sh) {
  Outcome out;
  if (auto pre = origin::preflight(req)) {
    out.reply = std::move(*pre);
    co_return out;
  }
  switch (match.kind) {
    case http::Match::Kind::Found: {
      const http::Route& route = *match.route;
      if (origin::refused_cross_site(req, route.changes_state)) {
        out.reply = origin::cross_site_refusal();
        break;
      }
      if (!refused && route.access != http::Access::Open && !session.user()) {
        out.reply = error::error_response(error::Error::response(error::ResponseErrorCode::Unauthorized));
        break;
      }
      http::Context ctx{req, match.params, session, sh.app, sh.state, &sh.routes};
      ctx.body = body;
      auto reply = co_await run_unless_refused(route, ctx, refused, sh);
      if (reply) {
        out.reply = std::move(*reply);
      } else if (session.user()) {
        out.reply = error::error_response(reply.error());
      } else {
        // Internal texts stay in the log for clients without a login.
        if (!reply.error().get_if<kit::Case<"ResponseError", error::ResponseErrorCode>>())
          kit::log::error(kTarget, "{} {} failed: {}", http::method_name(req.method), req.path, reply.error().debug());
        out.reply = error::public_error_response(reply.error());
      }
      if (session.changed()) {
        auto set = cookie::set_cookie_value(session.sealed(), sh.key);
        if (set) {
          out.reply.headers.emplace_back("Set-Cookie", std::move(*set));
        } else {
          // What the body did stands (an account made, say), but a reply without the
          // session it is about would mislead: an error, and the reason in the log.
          kit::log::error(kTarget, "{} {}: reply not sent: {}", http::method_name(req.method), req.path,
                          set.error().debug());
          out.reply = error::public_error_response(set.error());
        }
      }
      break;
    }
    case http::Match::Kind::MethodNotAllowed:
      out.reply = web::HttpResponse{405, "", "", {{"Allow", std::move(match.allow)}}};
      break;
    case http::Match::Kind::NoResource:
      out.reply = web::HttpResponse{404, "", "", {}};
      break;
    case http::Match::Kind::NoScope:
      if (sh.files) {
        if (auto served = sh.files->serve(req)) {
          out.reply = std::move(served->head);
          out.file = std::move(served->file);
          break;
        }
      }
      out.reply = web::HttpResponse{404, "", "", {}};
      break;
  }
  if (auto allowed = origin::allowed_origin(req)) origin::add_cors_headers(out.reply, *allowed);
  co_return out;
}

template <class Body>
void fill_head(bhttp::response<Body>& res, const web::HttpResponse& reply, bool keep_alive) {
  res.result(reply.status);
  res.keep_alive(keep_alive);
  if (!reply.content_type.empty()) res.set(bhttp::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
}

// What a reply holds of the reply budget while it is written, and who for: the holder's
// bytes wait for room (a slow reader's replies wait, not fail), and a reply stalled on
// its reader may be let go (its connection closed) for another holder's when the budget
// is full and its holder holds the most.
struct ReplyHold {
  common::share::Pool& pool;
  common::share::Holder holder;
  std::function<void()> close;  // closes the connection, from any thread
};

// Takes `units` of the budget for the reply, waiting while they do not fit, up to the
// idle timeout or until the connection is closed: none then. The wait is woken when bytes
// are given back, and looks at the connection once a second meanwhile.
asio::awaitable<std::optional<common::share::Pool::Lease>> take_reply_bytes(beast::tcp_stream& stream,
                                                                            const ReplyHold& hold,
                                                                            std::size_t units) {
  common::share::Ask ask;
  ask.units = units;
  ask.evict = true;
  if (auto lease = hold.pool.take(hold.holder, ask)) co_return std::move(lease);
  // The connection's loop is one thread: the wake's cancel runs between its steps.
  const auto executor = stream.get_executor();
  const auto timer = std::make_shared<asio::steady_timer>(executor);
  const auto deadline = std::chrono::steady_clock::now() + kIdleTimeout;
  while (std::chrono::steady_clock::now() < deadline && stream.socket().is_open()) {
    const auto waiting = hold.pool.when_given_back([executor, weak = std::weak_ptr(timer)] {
      asio::post(executor, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
    if (auto lease = hold.pool.take(hold.holder, ask)) co_return std::move(lease);
    timer->expires_at(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));  // cancelled: bytes came back
  }
  co_return std::nullopt;
}

// Writes with `lease` evictable while the reader holds the write up; false when the lease
// was let go meanwhile (its connection is closing).
template <class Write>
asio::awaitable<std::pair<beast::error_code, bool>> write_held(common::share::Pool::Lease& lease,
                                                                const ReplyHold& hold, Write write) {
  lease.evictable(hold.close);
  auto ec = co_await write();
  const bool kept = lease.steady();
  co_return std::make_pair(ec, kept);
}

// Sends a reply whose body is made as it goes (web::ReplyBody): chunked, or for an
// HTTP/1.0 client until the connection closes; with its Content-Length instead when the
// body's size is known first (a stored text), as a reply made whole. Each piece is made on
// a request worker while the loop waits, written, and only then is the next asked for, so
// a reply holds one piece however slowly its client reads, and no worker waits on a
// socket. The piece is taken from the reply budget before it is made. A piece that cannot
// be made breaks the reply off: the connection is reset without the last chunk (or short
// of its length), so no client can take a broken download for a whole one.
asio::awaitable<std::pair<beast::error_code, std::uint64_t>> write_streamed(beast::tcp_stream& stream,
                                                                             const web::HttpResponse& reply,
                                                                             unsigned version, bool keep_alive,
                                                                             bool head_only, const Shared& sh,
                                                                             const ReplyHold& hold) {
  web::ReplyBody& body = *reply.stream;
  const auto length = body.size();
  bhttp::response<bhttp::buffer_body> res;
  fill_head(res, reply, length ? keep_alive : keep_alive && version >= 11);
  if (length) res.content_length(*length);
  else res.chunked(version >= 11);
  res.body().data = nullptr;
  res.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> sr{res};
  auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return std::make_pair(hec, std::uint64_t{0});
  // A HEAD gets the head a GET would get, without its body (which is never made); an
  // HTTP/1.0 connection ends with it as it would with the body.
  if (head_only)
    co_return std::make_pair(version >= 11 || length ? beast::error_code{} : beast::error_code(asio::error::eof),
                             std::uint64_t{0});
  const auto broken_off = [&stream](std::uint64_t sent) {
    beast::error_code ignored;
    stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    stream.socket().close(ignored);
    return std::make_pair(beast::error_code(asio::error::connection_aborted), sent);
  };
  auto lease = co_await take_reply_bytes(stream, hold, kReplyPiece);
  if (!lease) co_return broken_off(0);
  std::string piece;
  piece.reserve(kReplyPiece);
  std::uint64_t sent = 0;
  for (;;) {
    std::expected<bool, std::string> made = false;
    auto making = asio::co_spawn(
        *sh.workers,
        [&]() -> asio::awaitable<void> {
          piece.clear();
          try {
            made = body.next(piece);
          } catch (const std::exception& e) {
            made = std::unexpected(std::string(e.what()));
          }
          co_return;
        },
        no_cancellation());
    co_await std::move(making);
    if (made && length && (sent + piece.size() > *length || (!*made && sent + piece.size() != *length)))
      made = std::unexpected(std::string("the body's pieces do not add up to its length"));
    if (!made) {
      kit::log::error(kTarget, "reply broken off after {} bytes: {}", sent, made.error());
      co_return broken_off(sent);
    }
    // A piece larger than the part taken is counted whole while it is written.
    const std::size_t over = piece.capacity() > kReplyPiece ? piece.capacity() - kReplyPiece : 0;
    common::share::Ask anyway;
    anyway.anyway = true;
    lease->grow(over, anyway);
    res.body().data = piece.empty() ? nullptr : piece.data();
    res.body().size = piece.size();
    res.body().more = *made;
    // A deadline per piece: a long download is not cut off, a stalled reader is.
    stream.expires_after(kIdleTimeout);
    const auto write_piece = [&]() -> asio::awaitable<beast::error_code> {
      auto [wec, n] = co_await bhttp::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
      co_return wec == bhttp::error::need_buffer ? beast::error_code{} : wec;
    };
    auto [ec, kept] = co_await write_held(*lease, hold, write_piece);
    if (!kept) co_return broken_off(sent);
    if (ec) co_return std::make_pair(ec, sent);
    sent += piece.size();
    if (over > 0) {
      // Back to one piece's part: the next piece starts from an empty buffer of that size.
      piece = std::string();
      piece.reserve(kReplyPiece);
      lease->shrink(over);
    }
    if (sr.is_done()) co_return std::make_pair(beast::error_code{}, sent);
    // Without a length or chunks, the end of the body is the end of the connection.
    if (!*made) co_return std::make_pair(beast::error_code(asio::error::eof), sent);
  }
}

// Writes the reply; returns the error and the body bytes sent. A reply made whole holds
// its body, which counts against its holder's part of the reply budget while it is written
// (it is made already: it waits for nothing); a streamed one waits for its piece's part.
// The connection reads its next request only once this is done, so pipelined requests
// wait in the socket while a reply is queued, never as replies held here.
asio::awaitable<std::pair<beast::error_code, std::uint64_t>> write_reply(beast::tcp_stream& stream, Outcome& out,
                                                                          bool head_only, bool keep_alive,
                                                                          unsigned version, const Shared& sh,
                                                                          const ReplyHold& hold) {
  if (out.reply.stream)
    co_return co_await write_streamed(stream, out.reply, version, keep_alive, head_only, sh, hold);
  if (out.file && !head_only) {
    bhttp::response<FileRangeBody> res;
    fill_head(res, out.reply, keep_alive);
    beast::error_code ec;
    res.body().file.open(out.file->path.c_str(), beast::file_mode::scan, ec);
    if (!ec) {
      res.body().offset = out.file->offset;
      res.body().length = out.file->length;
      res.prepare_payload();
      auto [wec, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      co_return std::make_pair(wec, out.file->length);
    }
    out.reply = web::HttpResponse{404, "", "", {}};  // gone between the look-up and now
    out.file.reset();
  }
  if (head_only) {
    bhttp::response<bhttp::empty_body> res;
    fill_head(res, out.reply, keep_alive);
    res.content_length(out.file ? out.file->length : out.reply.body.size());
    auto [ec, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    co_return std::make_pair(ec, std::uint64_t{0});
  }
  bhttp::response<bhttp::string_body> res;
  fill_head(res, out.reply, keep_alive);
  const std::uint64_t size = out.reply.body.size();
  res.body() = std::move(out.reply.body);
  res.prepare_payload();
  common::share::Ask anyway;
  anyway.units = res.body().capacity();
  anyway.anyway = true;
  auto lease = hold.pool.take(hold.holder, anyway);
  const auto write_whole = [&]() -> asio::awaitable<beast::error_code> {
    auto [wec, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    co_return wec;
  };
  auto [ec, kept] = co_await write_held(*lease, hold, write_whole);
  if (!kept && !ec) ec = asio::error::connection_aborted;
  co_return std::make_pair(ec, size);
}

// The target, Referer and User-Agent are the peer's text: each is clipped, so one
// request cannot make a line much longer than a normal one.
void log_request(const http::Request& req, unsigned version, unsigned status, std::uint64_t bytes,
                 std::chrono::steady_clock::duration took) {
  if (!kit::log::enabled(kit::log::Level::Info, kTarget)) return;
  const double secs = std::chrono::duration<double>(took).count();
  kit::log::info(kTarget, "{} \"{} {} HTTP/{}.{}\" {} {} \"{}\" \"{}\" {:.6f}", req.peer, http::method_name(req.method),
                 kit::log::clip(req.target), version / 10, version % 10, status, bytes,
                 kit::log::clip(req.header("Referer").value_or("-")),
                 kit::log::clip(req.header("User-Agent").value_or("-")), secs);
}

// Ends a connection whose client may still be sending (a refused or unread body):
// closing with its bytes unread would reset the connection, and a reset can destroy the
// reply before the client reads it. So the sending side closes first and what still
// comes is read and dropped, for a bounded time and amount.
asio::awaitable<void> linger(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kLinger);
  char sink[4096];
  for (std::size_t dropped = 0; dropped < kLingerBytes;) {
    auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    dropped += got;
  }
}

// Answers a request the server will not read further and ends the connection.
// (The reply by reference, from a named object: g++ 12 can destroy a temporary inside a
// co_await expression twice.)
asio::awaitable<void> refuse(beast::tcp_stream& stream, const web::HttpResponse& reply) {
  bhttp::response<bhttp::string_body> res;
  fill_head(res, reply, false);
  res.body() = reply.body;
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await linger(stream);
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, bhttp::status status) {
  const web::HttpResponse reply{static_cast<unsigned>(status), "", "", {}};
  co_await refuse(stream, reply);
}

// Answers a request whose account holds its share of the connections, none of them
// stalled, and ends the connection.
asio::awaitable<void> refuse_over_share(beast::tcp_stream& stream, const std::string& peer) {
  kit::log::info(kTarget, "{} request refused: its account holds its share of the connections", peer);
  const auto refusal = body_refusal(503, "the account holds too many connections, try again shortly");
  co_await refuse(stream, refusal);
}

// A request the parser refused gets 400; a peer that went away or idled, nothing.
bool refused_by_parser(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_buffer;
}

bool expects_continue(const bhttp::request<bhttp::buffer_body>& msg) {
  auto it = msg.find(bhttp::field::expect);
  return msg.version() >= 11 && it != msg.end() && beast::iequals(it->value(), "100-continue");
}

// Reads each request in steps: the header, which must pass the framing and Host rules
// and names the route; then, for a route that needs a session, the session check; then
// the body, under the route's limit (the small one unless the session stands) and only
// once the body budget holds what the body will take, so no connection can make the
// server hold more than its route allows, no peer more than its share, and all of them
// together no more than the budget. A streaming route's body is read by the route as it
// comes.
//
// The connection's place (common/system/connections.hpp) is its peer address's until a
// request's cookie session has been checked and stands, then its account's. While the
// connection waits on its peer (for a header, for body bytes, to write a reply) it is
// idle, declared again at each piece that comes, so it is "stalled since" its last
// progress and may be let go for a newcomer; while the server works on its request it is
// not. A connection whose account holds its share of the connections with none of them
// idle gets no more: its request is answered 503 before its route runs (or its body is
// read) when the session is known by then, else its reply is its last.
asio::awaitable<void> serve_connection(tcp::socket socket, common::system::ConnectionCap::Slot slot,
                                       std::shared_ptr<const Shared> sh) {
  // Shared only so that the connection cap can close it from the accepting thread.
  const auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  const std::string peer = peer_text(stream->socket());
  const std::string local = local_text(stream->socket());
  const auto close_when_let_go = [ex = stream->get_executor(), weak = std::weak_ptr(stream)] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->close();
    });
  };
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.body_limit(boost::none);  // the route's limit applies once the header is read
    stream->expires_after(kIdleTimeout);
    slot.idle(close_when_let_go);
    auto [ec, n] = co_await bhttp::async_read_header(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    const bool kept = slot.busy();
    if (ec) {
      if (kept && refused_by_parser(ec)) co_await refuse(*stream, bhttp::status::bad_request);
      break;
    }
    if (!kept) break;  // let go for a newer connection; the socket is closing
    const auto start = std::chrono::steady_clock::now();
    auto& msg = parser.get();
    http::Request req = view(msg, peer);
    if (auto fault = framing::fault(msg.version(), req.headers)) {
      kit::log::info(kTarget, "{} request refused: {}", peer, *fault);
      co_await refuse(*stream, bhttp::status::bad_request);
      break;
    }
    if (auto host = framing::host_of(req.headers); host && !sh->hosts.allows(*host, local)) {
      kit::log::info(kTarget, "{} request refused: a Host that does not name this server", peer);
      co_await refuse(*stream, bhttp::status::bad_request);
      break;
    }
    auto match = sh->routes.match(req.method, req.path);
    const http::Route* route = match.kind == http::Match::Kind::Found ? match.route : nullptr;
    http::Session session = route ? open_session(req, *sh) : http::Session();

    // A session whose verdict is kept is known at once: the connection is its account's
    // before any of the request is served (a request whose account has no place for it
    // takes no worker).
    if (route && route->access != http::Access::Open && !session.id().empty() &&
        sh->verdicts->find(session.id(), session.state()) == session_check::Verdict::Stands && session.user() &&
        !slot.move_to(account_holder(*session.user()))) {
      slot.idle(close_when_let_go);
      co_await refuse_over_share(*stream, peer);
      break;
    }

    bool keep_alive = msg.keep_alive();
    std::optional<error::Error> refused;
    std::optional<BodyBudget::Lease> lease;
    std::string body;
    std::optional<StreamedBody> streamed;
    if (!parser.is_done()) {
      // The session first: a body beyond the small limit is read only for a caller known.
      if (route && route->access != http::Access::Open) {
        if (auto in = co_await admit_here(*route, session, *sh); !in) refused = std::move(in.error());
      }
      if (!refused && route && route->access != http::Access::Open && session.user() &&
          !slot.move_to(account_holder(*session.user()))) {
        slot.idle(close_when_let_go);  // only what it still sends is read, and it may go
        co_await refuse_over_share(*stream, peer);
        break;
      }
      const std::size_t limit = http::RouteConfig::body_limit(match);  // read only when not refused
      const auto length = parser.content_length();
      if (refused) {
        keep_alive = false;  // the body stays unread
      } else if (length && *length > limit) {
        kit::log::info(kTarget, "{} request body over {} bytes refused", peer, limit);
        const auto refusal = body_refusal(413, "request body over " + std::to_string(limit) + " bytes");
        co_await refuse(*stream, refusal);
        break;
      } else {
        const std::size_t whole = length ? static_cast<std::size_t>(*length) : limit;
        // Once the session is known, the body counts against its account's share, not
        // the address's: an account cannot widen it by coming from several addresses.
        const bool known = route && route->access != http::Access::Open;
        const auto& user = session.user();
        const auto holder = known && user ? account_holder(*user) : common::share::Holder::address(peer);
        lease = sh->budget->take(holder, route && route->streams_body ? std::min(whole, route->body_held) : whole);
        if (!lease) {
          kit::log::info(kTarget, "{} request body refused: the server holds too many bodies", peer);
          const auto refusal = body_refusal(503, "the server holds too many request bodies");
          co_await refuse(*stream, refusal);
          break;
        }
        if (expects_continue(msg)) {
          bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
          auto [cec, cn] = co_await bhttp::async_write(*stream, go_on, asio::as_tuple(asio::use_awaitable));
          if (cec) break;
        }
        parser.body_limit(limit);
        if (!route || !route->streams_body) {
          // A body that comes slowly may be let go for a newcomer, stalled since its
          // last piece, like a connection waiting for a header: a flood of slow bodies,
          // of nobody known or of one account, keeps out no login.
          slot.idle(close_when_let_go);
          auto bec = co_await read_whole_body(*stream, buffer, parser, limit, body,
                                              [&slot, &close_when_let_go] { slot.idle(close_when_let_go); });
          if (!slot.busy()) break;  // let go; the socket is closing
          if (bec) {
            const auto fault = body_fault(bec, limit);
            kit::log::info(kTarget, "{} {}", peer, fault);
            const auto refusal = bec == bhttp::error::body_limit ? body_refusal(413, fault) : web::HttpResponse{400, "", "", {}};
            if (bec == bhttp::error::body_limit || refused_by_parser(bec)) co_await refuse(*stream, refusal);
            break;
          }
          req.body = body;
        }
      }
    }
    // A streaming route reads its body as it goes (with no body, only its end).
    if (route && route->streams_body && !refused)
      streamed.emplace(*stream, buffer, parser, route->body_limit, *sh->waits);
    Outcome out = co_await dispatch(req, std::move(match), session, refused,
                                    streamed ? &*streamed : nullptr, *sh);
    if (streamed && streamed->over_limit())
      out.reply = body_refusal(413, "request body over " + std::to_string(http::kUploadBodyLimit) + " bytes");
    if (streamed && !streamed->finished()) keep_alive = false;  // the rest of the body stays unread
    // The session is known now (checked, or made by this request): the connection is its
    // account's from here, or ends after this reply when that account has no place for it.
    const bool known = route && (route->access != http::Access::Open || session.changed());
    if (known && session.user() && !slot.move_to(account_holder(*session.user()))) {
      kit::log::info(kTarget, "{} connection ends: its account holds its share of the connections", peer);
      keep_alive = false;
    }
    unsigned status = out.reply.status;
    stream->expires_after(kIdleTimeout);
    // Waits on its peer to take the reply.
    slot.idle(close_when_let_go);
    const bool head_only = req.method == http::Method::Head;
    std::pair<beast::error_code, std::uint64_t> written;
    std::optional<std::string> unwritable;
    // The reply's bytes count against its account once the session is known, else its
    // address's.
    const auto& replier = session.user();
    const ReplyHold hold{*sh->reply_bytes,
                         replier ? common::share::Holder::account(replier->id) : common::share::Holder::address(peer),
                         close_when_let_go};
    try {
      written = co_await write_reply(*stream, out, head_only, keep_alive, msg.version(), *sh, hold);
    } catch (const std::exception& e) {
      // Beast refuses a head it cannot hold (a header value over 64 KiB) before sending
      // a byte of it: the client still gets an answer.
      unwritable = e.what();
    }
    if (unwritable) {
      kit::log::error(kTarget, "{} {}: reply not sent: {}", http::method_name(req.method), req.path, *unwritable);
      Outcome failed{error::public_error_response(error::Error::generic(*unwritable)), std::nullopt};
      status = failed.reply.status;
      written = co_await write_reply(*stream, failed, head_only, false, msg.version(), *sh, hold);
      written.first = asio::error::connection_aborted;  // the connection ends after it
    }
    const auto& [wec, bytes] = written;
    log_request(req, msg.version(), status, bytes, std::chrono::steady_clock::now() - start);
    if (!wec && !keep_alive && !parser.is_done()) co_await linger(*stream);
    if (wec || !keep_alive || !slot.busy()) break;  // !busy(): let go while it wrote
  }
  beast::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const Loops& loops, std::shared_ptr<const Shared> sh) {
  std::size_t next = 0;
  const auto loop = [&]() -> asio::io_context& {
    asio::io_context& l = *loops[next];
    next = (next + 1) % loops.size();
    return l;
  };
  co_await accept_connections(acceptor, *sh->connections, kTarget, "accept failed", loop,
                              [&sh](tcp::socket socket, common::system::ConnectionCap::Slot slot) {
                                auto ex = socket.get_executor();
                                asio::co_spawn(ex, serve_connection(std::move(socket), std::move(slot), sh),
                                               asio::detached);
                              });
}

}  // namespace

Server& Server::register_state(AppState state) {
  state_ = std::move(state);
  return *this;
}

Server& Server::configure(http::Configure routes) {
  routes_.push_back(std::move(routes));
  return *this;
}

Server& Server::on_listening(std::function<void(std::uint16_t)> listening) {
  listening_ = std::move(listening);
  return *this;
}

std::expected<void, error::Error> Server::run(ServerShutdownHandle shutdown) {
  if (!state_) {
    kit::log::error(kTarget, "Missing AppState");
    return std::unexpected(error::Error::generic("Missing AppState"));
  }
  const auto& settings = state_->settings();

  beast::error_code ec;
  const auto address = asio::ip::make_address(settings.servers.http.ip, ec);
  if (ec) {
    kit::log::error(kTarget, "Invalid HTTP bind address {}: {}", settings.http_bind_to(), ec.message());
    return std::unexpected(error::Error::generic("invalid bind address " + settings.http_bind_to()));
  }

  auto sh = std::make_shared<Shared>();
  sh->state = state_;
  sh->key = state_->cookie_key();
  sh->cookies = std::make_unique<cookie::OpenedCookies>(sh->key);
  sh->hosts = framing::HostRule(settings.servers.http.ip);

  auto db_path = db::path_from_url(settings.database_url());
  std::shared_ptr<db::ConnectionPool> pool;
  if (db_path) {
    pool = std::make_shared<db::ConnectionPool>(*db_path, kPoolSize);
    if (auto probe = pool->acquire(); !probe) db_path = std::unexpected(probe.error());
  }
  if (!db_path) {
    kit::log::error(kTarget, "Unable to connect to database! {}", kit::debug(db_path.error()));
    return std::unexpected(error::Error::generic("Unable to connect to database!"));
  }
  jobs::JobQueue queue([path = *db_path] { return db::Connection::open(path); });
  sh->app.pool = pool;
  sh->app.queue = queue.handle();
  sh->app.secrets = std::make_shared<db::Secrets>(settings.app_root() / "local");

  for (const auto& configure : routes_) configure(sh->routes);

  const auto spa = settings.static_root() / "spa";
  if (auto files = static_files::StaticFiles::open(spa)) sh->files.emplace(std::move(*files));
  else
    kit::log::error(kUtilsTarget, "Error serving static files: {}, {}", kit::debug(spa.string()),
                    kit::debug(common::io::Error::from(files.error())));

  Loops loops;
  for (unsigned i = 0; i < kIoThreads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& io = *loops.front();
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, settings.servers.http.port);
  if (acceptor.open(endpoint.protocol(), ec); !ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) {
    kit::log::error(kTarget, "Cannot bind the HTTP server to {}: {}", settings.http_bind_to(), ec.message());
    return std::unexpected(error::Error::generic("bind " + settings.http_bind_to() + ": " + ec.message()));
  }

  asio::thread_pool workers(kRequestWorkers);
  sh->workers = &workers;
  asio::thread_pool uploads(kUploadWorkers);
  sh->uploads = &uploads;
  sh->connections = std::make_unique<common::system::ConnectionCap>(
      common::system::connection_cap(kMaxConnections, common::system::descriptor_limit()));
  // One check thread per I/O thread: the session checks of non-blocking routes run side
  // by side, as their bodies do, and never wait behind a busy request worker.
  asio::thread_pool checks(kIoThreads);
  sh->checks = &checks;
  PasswordChecks passwords(kPasswordWorkers, {.capacity = kPasswordPlaces, .share = kPasswordShare});
  sh->passwords = &passwords;
  // A stop drops the connections at once: nothing waits for requests in progress.
  auto stop_handle = std::make_shared<StopHandle>([&loops] {
    for (const auto& loop : loops) loop->stop();
  });
  shutdown.register_server(stop_handle);
  const auto port = acceptor.local_endpoint(ec).port();
  kit::log::info(kTarget, "HTTP server listening on {}:{}", settings.servers.http.ip, port);
  if (listening_) listening_(port);

  asio::co_spawn(io, accept_loop(acceptor, loops, sh), asio::detached);
  // An idle loop waits for connections instead of returning; only stop() ends a run.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
  for (auto& loop : loops) idle.push_back(asio::make_work_guard(*loop));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < kIoThreads; ++i) threads.emplace_back([loop = loops[i].get()] { loop->run(); });
  io.run();
  for (auto& t : threads) t.join();

  // Stopped. Route bodies still running finish (their replies are dropped with the
  // connections); the audit events they and earlier requests queued are drained.
  // A route still reading its body waits for a loop that has stopped: it gives up.
  sh->waits->stop();
  acceptor.close(ec);
  workers.join();
  uploads.join();
  checks.join();
  passwords.stop();
  queue.stop();
  kit::log::info(kTarget, "HTTP server stopped");
  stop_handle->finished();
  return {};
}

}  // namespace kt_app_lib::server::server
