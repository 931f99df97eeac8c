// The route table's building blocks, free of the HTTP framework: the request a route
// body sees, its cookie session, the route configuration (scopes of resources, one route
// per method, each naming the access it needs) and the matcher that the server, its
// 405 check and the tests all use.
//
// Matching, in registration order: the first scope whose prefix matches the leading
// path segments takes the request; inside it the first resource whose pattern matches
// the rest takes it; the resource answers 405 (with Allow) for a method it lacks; a
// scope with no matching resource answers 404; no scope at all falls to the static
// files. A HEAD is answered by the resource's GET route, whose body sees the method as
// HEAD and whose reply goes out without its body, unless that GET changes state (a HEAD
// changes nothing): the resource then lacks HEAD. Placeholders ("{user_id}") match exactly one non-empty segment; segments are
// compared after percent-decoding; there is no trailing-slash normalisation.
//
// Route bodies run on the server's request workers, never on its I/O threads: they may
// block on the database. A route added with nonblocking_route() is the exception: its
// body touches neither SQLite nor a password hash nor a file nor a child process (it
// reads the request and the session and builds a reply), so it runs on the I/O thread
// that read the request and saves the two thread hand-overs of the worker hop. A route
// whose body hashes or checks a password is added with password_route(): it runs on the
// server's password-check threads instead, in the places its caller's share allows.
//
// Request bodies: an open route (the login and its kin) takes at most kBodyLimit bytes,
// and so does a request that matches no route; a route that needs a session takes
// kSessionBodyLimit, which its caller gets only once the session has been checked. The
// server reads the header, matches the route, checks the session and only then reads the
// body, whole, under the route's limit. A route added with upload_route() instead reads
// its body itself as it arrives (Context::body), up to kUploadBodyLimit, holding at most
// the bytes it declares in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kt_app_lib/error.hpp"
#include "kt_app_lib/server/cookie_session.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_app_lib/web/http.hpp"
#include "kt_app_lib/web/multipart.hpp"
#include "kt_app_lib/web/query.hpp"
#include "kt_app_lib/web/request.hpp"

namespace kt_app_lib::server::http {

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Patch, Options, Other };

// The body limits of routes (see the header comment).
inline constexpr std::size_t kBodyLimit = 64 * 1024;
inline constexpr std::size_t kSessionBodyLimit = 8'000'000;
inline constexpr std::size_t kUploadBodyLimit = web::multipart::kFormLimit;

std::string_view method_name(Method m);  // "GET"; "OTHER" for Other
Method parse_method(std::string_view text);

// What a route needs of its caller. Everything but Open needs a logged-in session,
// which the server checks before the body runs; the finer rules (the path's user id,
// the administrator role, a permission) are the body's.
enum class Access : std::uint8_t { Open, Session, PathUser, Administrator, Permission };

// The request as a route body sees it. Views into the server's copy of the request,
// valid while the body runs.
struct Request {
  Method method = Method::Get;
  std::string_view target;  // as sent: path and query
  std::string_view path;    // still percent-encoded
  std::string_view query;   // after '?', without it
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::string_view body;
  std::string peer;  // the client's address

  // The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

// The request's cookie session. Changes mark it for writing back in the reply.
class Session {
 public:
  Session() = default;
  explicit Session(cookie::SessionState state) : state_(std::move(state)) {}
  // A session read from the request's cookie, keeping its id and issue time.
  explicit Session(cookie::Sealed sealed)
      : state_(std::move(sealed.state)), id_(std::move(sealed.id)), issued_at_(sealed.issued_at) {}

  std::optional<std::string> get(std::string_view key) const;
  void insert(std::string key, std::string json);
  void remove(std::string_view key);
  void clear();
  // Gives the session a new id and issue time when it is written back (a login: the
  // lifetime counts from it, and a logout revokes only what came after it). The issue
  // time is not earlier than `not_before` (milliseconds since the epoch) when that is
  // less than a lifetime ahead, so a clock set back a little cannot date the new session
  // before the change that made it.
  void renew(std::int64_t not_before = 0);
  // The logged-in account ("uid"); see cookie::user_of. Read once while the state stays.
  const std::expected<web::auth::User, error::Error>& user() const;

  bool changed() const { return changed_; }
  const cookie::SessionState& state() const { return state_; }
  // The id and issue time the request's cookie carried; an empty id for none or after
  // renew().
  const std::string& id() const { return id_; }
  std::int64_t issued_at() const { return issued_at_; }
  // What to seal into the reply's cookie: this session, with a new id and issue time
  // when it has none.
  cookie::Sealed sealed() const;

 private:
  cookie::SessionState state_;
  mutable std::optional<std::expected<web::auth::User, error::Error>> user_;  // user() of state_
  std::string id_;
  std::int64_t issued_at_ = 0;
  std::int64_t not_before_ = 0;  // of the issue time given by renew()
  bool changed_ = false;
};

class RouteConfig;

// Everything a route body reaches.
struct Context {
  const Request& request;
  // The placeholder values, in pattern order (scope prefix first).
  const std::vector<std::pair<std::string, std::string>>& params;
  Session& session;
  const web::request::AppData& app;
  const AppState& state;

  // The route table the request was matched in (set by the server; none in tests that
  // build a Context by hand).
  const RouteConfig* routes = nullptr;
  // Set by a body whose reply depends on nothing but the database, the request's method
  // and target and the session's account: a route that keeps replies may then give it
  // again until the database is written (server/reply_memory.hpp).
  bool reply_keepable = false;
  // The body of an upload route, read as it arrives (request.body is then empty); none
  // for every other route.
  web::BodyReader* body = nullptr;

  // The decoded text of placeholder `name`, or none.
  std::optional<std::string_view> param(std::string_view name) const;
  // The absolute URL of the resource `name` with `values` for its placeholders, built
  // from the scheme and Host through which the request came; none without a table, a
  // Host header or such a resource.
  std::optional<std::string> url_for(std::string_view name, const std::vector<std::string>& values) const;
};

using Reply = std::expected<web::HttpResponse, error::Error>;
using Handler = std::function<Reply(Context&)>;

struct Route {
  Method method = Method::Get;
  Access access = Access::Session;
  // A GET or HEAD that changes state: the cross-site check refuses it like a POST.
  bool changes_state = false;
  Handler handler;
  // The body never blocks: it runs on the I/O thread instead of a request worker.
  bool nonblocking = false;
  // The largest request body the route takes; a larger one is answered 413 unread.
  std::size_t body_limit = kBodyLimit;
  // The body is not read by the server but by the route, from Context::body.
  bool streams_body = false;
  // What a streaming route holds of its body in memory at most (its form fields, a file
  // it reads whole): what the server sets aside for it from the body budget.
  std::size_t body_held = 0;
  // A reply its body marks keepable is kept (server/reply_memory.hpp).
  bool keeps_reply = false;
  // The body hashes or checks a password: it runs on a password-check thread.
  bool checks_password = false;
};

struct Resource {
  std::string pattern;  // relative to the scope ("/login", "" for the scope itself)
  std::optional<std::string> name;
  std::vector<Route> routes;
};

class Scope {
 public:
  explicit Scope(std::string prefix) : prefix_(std::move(prefix)) {}

  // Adds a route to the resource `pattern` (made at the end of the scope when new).
  Scope& route(Method method, std::string_view pattern, Access access, Handler handler, bool changes_state = false);
  // The same for a body that never blocks (see the header comment): it runs on the I/O
  // thread. A body that might wait on anything belongs in route().
  Scope& nonblocking_route(Method method, std::string_view pattern, Access access, Handler handler,
                           bool changes_state = false);
  // A route that takes uploads: it reads its body of up to kUploadBodyLimit bytes itself,
  // as it arrives (Context::body), and holds at most `held` bytes of it in memory at once.
  Scope& upload_route(Method method, std::string_view pattern, Access access, std::size_t held, Handler handler,
                      bool changes_state = false);
  // A route whose body hashes or checks a password (see the header comment). Every
  // such body belongs here: a password check on a request worker lets a flood of them
  // hold up every other route.
  Scope& password_route(Method method, std::string_view pattern, Access access, Handler handler,
                        bool changes_state = false);
  // Names the resource `pattern` (URL building by name).
  Scope& name(std::string_view pattern, std::string name);
  // Lets the `method` route of the resource `pattern`, a worker route, keep the replies
  // its body marks keepable (Context::reply_keepable, server/reply_memory.hpp).
  Scope& keep_replies(Method method, std::string_view pattern);

  const std::string& prefix() const { return prefix_; }
  const std::vector<Resource>& resources() const { return resources_; }

 private:
  Resource& resource(std::string_view pattern);
  std::string prefix_;
  std::vector<Resource> resources_;
};

// One route of the table, flattened: what the tests walk.
struct RouteEntry {
  Method method;
  std::string path;  // scope prefix and pattern joined
  Access access;
  bool changes_state;
  std::size_t body_limit;
  std::optional<std::string> name;  // the resource's, for URL building
  bool checks_password = false;
};

struct Match {
  enum class Kind : std::uint8_t { Found, MethodNotAllowed, NoResource, NoScope };
  Kind kind = Kind::NoScope;
  const Route* route = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
  std::string allow;  // MethodNotAllowed: the resource's methods, "GET, POST"
};

class RouteConfig {
 public:
  // A new scope at the end of the list.
  Scope& scope(std::string prefix);
  const std::vector<Scope>& scopes() const { return scopes_; }

  std::vector<RouteEntry> entries() const;
  // `path` is the request path without the query, still percent-encoded.
  Match match(Method method, std::string_view path) const;
  // The body limit of what `match` found: the route's own, else kBodyLimit.
  static std::size_t body_limit(const Match& match);
  // The absolute URL of the resource named `name`: "scheme://host" + its path with the
  // values put in for the placeholders in order. None for an unknown name or too few
  // values.
  std::optional<std::string> url_for(std::string_view name, std::string_view scheme_host,
                                     const std::vector<std::string>& values) const;

 private:
  std::vector<Scope> scopes_;
};

// A route configuration function: registers routes (app::api::configure).
using Configure = std::function<void(RouteConfig&)>;

// The 400 reply of a body that is not JSON of the route's type: a content type that is
// not JSON ("application/json" or "+json"), or text that does not read.
std::optional<web::HttpResponse> require_json(const Request& request);
web::HttpResponse bad_json(const kit::Error& error);
// The 400 reply of a URL query that does not read into the route's record.
web::HttpResponse bad_query(const web::query::QueryError& error);

// The multipart form of the request: read as it comes for an upload route, from the body
// in memory otherwise.
std::expected<web::multipart::Reader, web::multipart::MultipartError> read_form(const Context& ctx);
// The size of the request's body as known before it is read: its bytes in memory, else
// its declared Content-Length; the largest size for a streamed body that declares none.
std::size_t body_size(const Context& ctx);

// Percent-decoding of one path segment or query item; none for a broken escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace kt_app_lib::server::http
