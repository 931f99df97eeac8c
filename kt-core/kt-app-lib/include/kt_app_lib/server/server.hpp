// The HTTP server: the REST routes under "/api" and the static front end.
//
// Built by the HTTP server thread: register the state, add the route configurations in
// order, run. run() binds `servers.http`, then serves until stopped through the shutdown
// slot. Four I/O threads, each with its own event loop, accept, read, answer and write;
// route bodies, which may block on the database, run on four request workers beside
// them, except those of non-blocking routes, which run on the I/O thread (see
// routes.hpp), and those of upload routes, which run on two upload workers: an upload
// that finds no worker free, or whose account has one running already, answers 503 at
// once with the error object of error::error_response. The routes that hash or check a
// password (the login, the registration, the password resets) run on kPasswordWorkers
// threads of their own, in kPasswordPlaces places (running or waiting) of which one
// address, or once its session is known one account, holds at most kPasswordShare; when
// all are taken, the waiting check of the holder with the most gives way (it answers 503),
// and a check that finds no place answers 503 at once, with that error object too. A
// flood of logins from one address then holds two threads at most and never a request
// worker. Every request passes the
// cross-origin layer, the cookie session and the request log (one info line per
// request).
//
// Connections: at most kMaxConnections at once, and never more than a quarter of the
// descriptor limit, shared by holder (common/system/connections.hpp): a connection is its
// peer address's until a request's cookie session has been checked and stands, then its
// account's, and one holder holds at most a quarter of the cap whatever its connections
// do. A connection that waits on its peer (for a header, for body bytes, to write a
// reply) may be let go, stalled since its last progress: over its holder's share, that
// holder's own stalled longest makes room for its newcomer; when the cap is full, that
// of the holder with the most. A newcomer that finds none of those is closed at accept;
// a request whose account holds its share with none stalled answers 503 (with the error
// object of error::error_response) before its route runs or its body is read, or, when
// its session was checked only by its route, its reply is the connection's last.
//
// Reading: the header first. A framing or Host refused by framing.hpp answers 400 and
// closes. The matched route then sets the body limit (see routes.hpp): 64 KiB for an open
// route and for no route; for a route that needs a session, 8,000,000 bytes once the
// session has been checked (a session that does not stand is answered at once and the
// body is never read); an upload route reads its body itself. A larger Content-Length
// answers 413 before any of the body is read. The body must fit in the budget of
// kBodyBudget bytes of bodies in flight (503 otherwise): bodies over 64 KiB leave
// kBodyReserve of it to small ones, and one peer address, or once its session is known
// one account, holds at most a quarter. A body that sends nothing for 10 s ends its
// connection, and so does one that has not come whole 10 s after it began (64 KiB), plus
// a second for each further 16 KiB: uploads too. 413 and 503 carry the error object of
// error::error_response. "Expect: 100-continue" is answered once the body is admitted.
//
// Dispatch: a preflight is answered by the cross-origin layer; a route match runs the
// route (after the cross-site check and, unless the route is open, the session check,
// which answers the "unauthorized" error). A session from a cookie is also checked
// against the database where the body runs (session_check.hpp): one ended by a logout,
// or of an account that is gone, changed or locked, counts as none. A failed route
// answers error::error_response, or error::public_error_response (the internal text
// logged instead) when the client has no login. A route path with another method answers 405
// with Allow; a path under a route scope that names nothing answers 404; any other path
// goes to the static files under <app_root>/static/spa, whose misses answer 404. Both
// 404 and 405 have empty bodies.
//
// Replies: a reply whose body is made as it is sent (web::ReplyBody, the download
// archives, a saved model's stored documents) goes out chunked (to an HTTP/1.0 client,
// until the connection closes), or with its Content-Length when the body knows its size
// first: each piece is made on a request worker and written before the next is asked
// for, within the idle timeout per piece. A body that fails midway resets the
// connection, so the client never sees the end of a body it did not get whole.
//
// Reply bytes: what replies hold while they are written comes from a budget of
// kReplyBudget bytes (common::share::Pool), of which one holder (the account once the
// session is known, else the peer address) holds at most a quarter. A streamed reply
// takes kReplyPiece for its piece before the piece is made, and waits (up to the idle
// timeout) while that does not fit: a slow reader's replies wait, they do not fail. A
// reply made whole is made already: its body is counted as it is. While a reply waits
// for its reader, it may be let go for another holder's take when the budget is full and
// its holder holds the most (its connection is closed). A connection reads its next
// request only once its reply is written, so pipelined requests wait in the socket.
//
// A stop stops accepting and drops connections at once (requests in progress are not
// waited for), then drains the audit job queue for at most 1 s, then confirms.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "kt_app_lib/error.hpp"
#include "kt_app_lib/server/routes.hpp"
#include "kt_app_lib/server/shutdown.hpp"
#include "kt_app_lib/state.hpp"

namespace kt_app_lib::server::server {

inline constexpr std::size_t kBodyBudget = 64 * 1024 * 1024;
inline constexpr std::size_t kBodyReserve = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxConnections = 1024;
inline constexpr std::size_t kReplyBudget = 32 * 1024 * 1024;
inline constexpr std::size_t kReplyPiece = 64 * 1024;
inline constexpr int kListenBacklog = 8192;
inline constexpr unsigned kIoThreads = 4;
inline constexpr unsigned kRequestWorkers = 4;
// The workers of the routes that read their bodies as they come (uploads).
inline constexpr unsigned kUploadWorkers = 2;
// The threads of the password checks, their places and one holder's share of them.
inline constexpr unsigned kPasswordWorkers = 3;
inline constexpr std::size_t kPasswordPlaces = 8;
inline constexpr std::size_t kPasswordShare = 2;

class Server {
 public:
  // Stores the state; a second call replaces the first.
  Server& register_state(AppState state);
  // Adds a route configuration; applied in the order added.
  Server& configure(http::Configure routes);
  // Called once bound, on the calling thread, with the port (tests bind port 0).
  Server& on_listening(std::function<void(std::uint16_t)> listening);

  // Serves until stopped through `shutdown`. Errors, each logged and returned before
  // anything is served: Generic "Missing AppState", the database that cannot be opened
  // ("Unable to connect to database!"), a bind address that does not parse or cannot be
  // bound.
  std::expected<void, error::Error> run(ServerShutdownHandle shutdown);

 private:
  AppState state_;
  std::vector<http::Configure> routes_;
  std::function<void(std::uint16_t)> listening_;
};

}  // namespace kt_app_lib::server::server
