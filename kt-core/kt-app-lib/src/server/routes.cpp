/*
 * Holds the table of routes and finds the route for a request, and gives route bodies their view
 * of the request, session and query text. Scopes hold resources and resources hold routes; match()
 * tries a scope's prefix, then its resources, in the order they were registered. A Match points
 * into the table, so the table must stay unchanged while requests are served. Changes to a Session
 * only mark it; the server looks at that mark after the route has run and then writes the cookie
 * from sealed().
 */
#include "kt_app_lib/server/routes.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "common/text/utf8.hpp"

namespace kt_app_lib::server::http {

namespace {

using common::text::iequals;

// In the order of the Method enumerators: method_name() indexes by the enumerator and
// parse_method() casts the index back. "OTHER" must stay last, as parse_method() leaves the last
// entry out of its search.
constexpr std::array<std::string_view, 8> kMethodNames = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS",
                                                          "OTHER"};

// "/a/{b}/c" → {"a", "{b}", "c"}; "" → {}; "/" → {""}.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty()) return out;
  if (path.front() == '/') path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    // The parts are views into `path`, which must outlive them. A trailing slash gives an empty
    // last part: "/a/" becomes {"a", ""}.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The GET route that answers the resource's HEAD requests: none when the resource has a
// HEAD route of its own, or its GET changes state (a HEAD must change nothing).
const Route* head_of(const Resource& res) {
  const Route* get = nullptr;
  for (const auto& route : res.routes) {
    // The loop runs to the end even after a GET is found, since a HEAD route may be registered
    // behind it.
    if (route.method == Method::Head) return nullptr;
    if (route.method == Method::Get && !route.changes_state) get = &route;
  }
  return get;
}

bool is_placeholder(std::string_view s) { return s.size() >= 2 && s.front() == '{' && s.back() == '}'; }

// Matches `pattern` against `segments` from `at`; on success appends the placeholder
// values and returns the number of segments consumed.
std::optional<std::size_t> match_segments(std::string_view pattern, const std::vector<std::string>& segments,
                                          std::size_t at, std::vector<std::pair<std::string, std::string>>& params) {
  const auto parts = split(pattern);
  // Segments may be left over; match() checks that prefix and pattern together use up the path.
  if (at + parts.size() > segments.size()) return std::nullopt;
  // A failed match cuts `params` back to this length, so values captured earlier, by the scope's
  // prefix, survive.
  const std::size_t mark = params.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& seg = segments[at + i];
    if (is_placeholder(parts[i])) {
      // An empty segment fills no placeholder: "/users/" does not match "/users/{id}".
      if (seg.empty()) {
        params.resize(mark);
        return std::nullopt;
      }
      params.emplace_back(std::string(parts[i].substr(1, parts[i].size() - 2)), seg);
    } else if (parts[i] != seg) {
      params.resize(mark);
      return std::nullopt;
    }
  }
  return parts.size();
}

}  // namespace

std::string_view method_name(Method m) { return kMethodNames[static_cast<std::size_t>(m)]; }

// Matches case exactly, as HTTP methods are case-sensitive: "get" is Other.
Method parse_method(std::string_view text) {
  for (std::size_t i = 0; i + 1 < kMethodNames.size(); ++i)
    if (kMethodNames[i] == text) return static_cast<Method>(i);
  return Method::Other;
}

// The first field of that name, in any letter case.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> Session::get(std::string_view key) const {
  auto it = state_.find(key);
  if (it == state_.end()) return std::nullopt;
  return it->second;
}

// The user is decoded from the state on first use and kept. insert(), remove() and clear() drop
// it, so a reference returned here must not be used after one of them.
const std::expected<web::auth::User, error::Error>& Session::user() const {
  if (!user_) user_ = cookie::user_of(state_);
  return *user_;
}

void Session::insert(std::string key, std::string json) {
  state_.insert_or_assign(std::move(key), std::move(json));
  user_.reset();
  changed_ = true;
}

void Session::remove(std::string_view key) {
  // Removing a key that is not there leaves the session unchanged, so no cookie is written for it.
  if (auto it = state_.find(key); it != state_.end()) {
    state_.erase(it);
    user_.reset();
    changed_ = true;
  }
}

void Session::clear() {
  // Clearing always writes back: a cookie the server could not read is removed too.
  state_.clear();
  user_.reset();
  // Without an id, sealed() builds a fresh session instead of sealing the old one again.
  id_.clear();
  changed_ = true;
}

// Keeps the state but gives up the id, so the next sealed() issues a new one. The user stays
// cached because the state it came from is the same.
void Session::renew(std::int64_t not_before) {
  id_.clear();
  issued_at_ = 0;
  not_before_ = not_before;
  changed_ = true;
}

cookie::Sealed Session::sealed() const {
  // A session that still has its id keeps its issue time too, so writing back a change does not
  // extend its life.
  if (!id_.empty()) return cookie::Sealed{id_, issued_at_, state_};
  auto made = cookie::fresh(state_);
  // Not so far ahead that the cookie would be refused as issued in the future.
  if (not_before_ > made.issued_at && not_before_ - made.issued_at < cookie::kSessionLifetimeMs)
    made.issued_at = not_before_;
  return made;
}

std::optional<std::string_view> Context::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

// None without a route table or a Host to build on, or when the table cannot build the URL.
std::optional<std::string> Context::url_for(std::string_view name, const std::vector<std::string>& values) const {
  auto host = request.header("Host");
  if (!routes || !host || host->empty()) return std::nullopt;
  // The server speaks plain HTTP; a proxy in front that terminates TLS is not known here.
  return routes->url_for(name, "http://" + std::string(*host), values);
}

// Finds the resource by the exact text of its pattern or adds it at the end. "/a/{x}" and "/a/{y}"
// are therefore two resources, and match() settles on the first that fits.
Resource& Scope::resource(std::string_view pattern) {
  for (auto& r : resources_)
    if (r.pattern == pattern) return r;
  return resources_.emplace_back(Resource{std::string(pattern), std::nullopt, {}});
}

namespace {

// An open route's caller is unknown until the body has run: it gets the small limit.
std::size_t limit_for(Access access) { return access == Access::Open ? kBodyLimit : kSessionBodyLimit; }

}  // namespace

// If a method is registered twice on one pattern, match() finds the first. The handler runs on a
// request worker, where it may block.
Scope& Scope::route(Method method, std::string_view pattern, Access access, Handler handler, bool changes_state) {
  resource(pattern).routes.push_back(
      Route{method, access, changes_state, std::move(handler), false, limit_for(access)});
  return *this;
}

// The handler runs on the I/O thread itself and must not block: it would hold up every connection
// on that loop.
Scope& Scope::nonblocking_route(Method method, std::string_view pattern, Access access, Handler handler,
                                bool changes_state) {
  resource(pattern).routes.push_back(
      Route{method, access, changes_state, std::move(handler), true, limit_for(access)});
  return *this;
}

Scope& Scope::password_route(Method method, std::string_view pattern, Access access, Handler handler,
                             bool changes_state) {
  Route route{method, access, changes_state, std::move(handler), false, limit_for(access)};
  // The server runs such a route on a password-check thread, and answers 503 when the caller gets
  // no place there.
  route.checks_password = true;
  resource(pattern).routes.push_back(std::move(route));
  return *this;
}

// `held` caps what the body counts for in the body budget: a 10 MB upload with `held` at 1 MB
// takes 1 MB, since the route reads it piece by piece.
Scope& Scope::upload_route(Method method, std::string_view pattern, Access access, std::size_t held,
                           Handler handler, bool changes_state) {
  Route route{method, access, changes_state, std::move(handler), false,
              access == Access::Open ? kBodyLimit : kUploadBodyLimit};
  route.streams_body = true;
  route.body_held = held;
  resource(pattern).routes.push_back(std::move(route));
  return *this;
}

Scope& Scope::name(std::string_view pattern, std::string name) {
  resource(pattern).name = std::move(name);
  return *this;
}

// Affects only routes registered before this call. Nonblocking ones are passed over, as the server
// looks for kept replies only on the way to a request worker.
Scope& Scope::keep_replies(Method method, std::string_view pattern) {
  for (auto& res : resources_)
    if (res.pattern == pattern)
      for (auto& r : res.routes)
        if (r.method == method && !r.nonblocking) r.keeps_reply = true;
  return *this;
}

// Each call adds a scope, even for a prefix already used. match() stops at the first scope whose
// prefix fits, so put all resources of one prefix into one scope, and a longer prefix before a
// shorter one that also fits.
Scope& RouteConfig::scope(std::string prefix) { return scopes_.emplace_back(std::move(prefix)); }

std::vector<RouteEntry> RouteConfig::entries() const {
  std::vector<RouteEntry> out;
  for (const auto& s : scopes_)
    for (const auto& r : s.resources())
      for (const auto& route : r.routes)
        out.push_back(RouteEntry{route.method, s.prefix() + r.pattern, route.access, route.changes_state,
                                      route.body_limit, r.name, route.checks_password});
  return out;
}

Match RouteConfig::match(Method method, std::string_view path) const {
  std::vector<std::string> segments;
  // Splitting comes before decoding, so an encoded slash stays inside its segment: "/a%2Fb" is the
  // one segment "a/b".
  for (auto raw : split(path)) {
    auto decoded = percent_decode(raw);
    if (!decoded) return Match{Match::Kind::NoScope, nullptr, {}, {}};  // no route names a broken path
    segments.push_back(std::move(*decoded));
  }
  Match m;
  for (const auto& scope : scopes_) {
    std::vector<std::pair<std::string, std::string>> params;
    auto used = match_segments(scope.prefix(), segments, 0, params);
    if (!used) continue;
    for (const auto& res : scope.resources()) {
      // Each resource starts from the prefix's values alone, not from those of a resource tried
      // before it.
      auto rest = params;
      auto n = match_segments(res.pattern, segments, *used, rest);
      if (!n || *used + *n != segments.size()) continue;
      for (const auto& route : res.routes) {
        if (route.method == method) return Match{Match::Kind::Found, &route, std::move(rest), {}};
      }
      // Reached only when no route has the method itself, so a HEAD route of the resource's own
      // comes first.
      if (const Route* get = head_of(res); get && method == Method::Head)
        return Match{Match::Kind::Found, get, std::move(rest), {}};
      m.kind = Match::Kind::MethodNotAllowed;
      for (const auto& route : res.routes) {
        if (!m.allow.empty()) m.allow += ", ";
        m.allow += method_name(route.method);
        // Names the HEAD that the GET answers: a resource with GET and POST gives "GET, HEAD,
        // POST".
        if (&route == head_of(res)) m.allow += ", HEAD";
      }
      // The first resource whose pattern fits settles the answer; later ones are not searched for
      // the method.
      return m;
    }
    // A fitting prefix ends the search as well: later scopes are not tried, and the server does
    // not turn to its static files.
    m.kind = Match::Kind::NoResource;
    return m;
  }
  return m;
}

std::size_t RouteConfig::body_limit(const Match& match) {
  // A request that found no route may still carry a body; it gets the small limit.
  return match.kind == Match::Kind::Found ? match.route->body_limit : kBodyLimit;
}

std::optional<std::string> RouteConfig::url_for(std::string_view name, std::string_view scheme_host,
                                                 const std::vector<std::string>& values) const {
  for (const auto& s : scopes_) {
    for (const auto& r : s.resources()) {
      if (r.name != name) continue;
      std::string url(scheme_host);
      std::size_t next = 0;
      // A named string, because split() returns views into it that the loop still uses. "/api" and
      // "/users/{id}" with the value "7" give "/api/users/7" after the scheme and host.
      const std::string whole = s.prefix() + r.pattern;
      for (auto part : split(whole)) {
        url += '/';
        if (!is_placeholder(part)) {
          url += part;
          continue;
        }
        // Too few values give no URL; surplus ones are ignored. Values go in as they stand,
        // without percent-encoding.
        if (next == values.size()) return std::nullopt;
        url += values[next++];
      }
      return url;
    }
  }
  return std::nullopt;
}

// None means the body may be parsed as JSON. A missing Content-Type counts as empty and is
// refused.
std::optional<web::HttpResponse> require_json(const Request& request) {
  auto type = request.header("Content-Type").value_or("");
  // Cuts off parameters such as "; charset=utf-8".
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  // The size test asks for something before the suffix: "application/problem+json" passes, a bare
  // "+json" does not.
  if (iequals(type, "application/json") || (type.size() > 5 && iequals(type.substr(type.size() - 5), "+json")))
    return std::nullopt;
  return web::HttpResponse{400, "text/plain; charset=utf-8", "Content type error", {}};
}

web::HttpResponse bad_json(const kit::Error& error) {
  return web::HttpResponse{400, "text/plain; charset=utf-8", "Json deserialize error: " + error.message, {}};
}

web::HttpResponse bad_query(const web::query::QueryError& error) {
  return web::HttpResponse{400, "text/plain; charset=utf-8", error.to_string(), {}};
}

// Parses from the streaming reader when the route has one, else from the body already in memory.
std::expected<web::multipart::Reader, web::multipart::MultipartError> read_form(const Context& ctx) {
  const auto type = ctx.request.header("Content-Type").value_or("");
  if (ctx.body) return web::multipart::Reader::open(type, *ctx.body);
  return web::multipart::Reader::open(type, ctx.request.body);
}

// For a streamed body this is the declared length, not a count of what came. The largest size_t
// stands for an unknown length, so a test against a limit treats it as too large.
std::size_t body_size(const Context& ctx) {
  if (!ctx.body) return ctx.request.body.size();
  const auto declared = ctx.request.header("Content-Length");
  std::size_t size = 0;
  if (!declared) return std::numeric_limits<std::size_t>::max();
  const auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), size);
  // The end check refuses trailing text such as "12x", and the error code a number that overflows.
  if (ec != std::errc{} || end != declared->data() + declared->size()) return std::numeric_limits<std::size_t>::max();
  return size;
}

// None for a broken escape. `plus_is_space` is for form-style text; in a path a plus is a plain
// character.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    // Both digits must be there: in "%41" at 0, 2 is below the size 3, while "%4" fails.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, the letter A. The result may be any byte, a zero or invalid
    // UTF-8 included.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace kt_app_lib::server::http
