/*
 * Tells a browser's same-origin requests from its cross-origin ones and builds the CORS replies
 * that follow from it. A page's URL and the request's Host are both reduced to scheme, host and
 * port, and same_origin() compares the two; the preflight answer, the CORS headers and the refusal
 * of cross-site requests all rest on that comparison. The functions share no state. The server
 * asks preflight() first, then refused_cross_site() for a matched route, and adds the CORS headers
 * once the reply is made.
 */
#include "kt_app_lib/server/origin.hpp"

#include <algorithm>
#include <cctype>

namespace kt_app_lib::server::origin {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 may have.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_safe(http::Method m) {
  return m == http::Method::Get || m == http::Method::Head || m == http::Method::Options;
}

}  // namespace

namespace {

struct HostPort {
  std::string host;  // lower case
  // None when the text names no port, so that the caller can put in its scheme's default.
  std::optional<std::uint16_t> port;
};

// "host", "host:5000", "[::1]:80" (blanks around it allowed); none for anything else.
std::optional<HostPort> split_host_port(std::string_view h) {
  while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.remove_suffix(1);
  std::string_view host;
  std::string_view port;
  // Colons inside the brackets belong to the address: "[::1]:80" splits into "[::1]" and ":80".
  // The brackets stay in the host.
  if (!h.empty() && h.front() == '[') {
    const auto close = h.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = h.substr(0, close + 1);
    port = h.substr(close + 1);
  } else {
    const auto colon = h.find(':');
    host = h.substr(0, colon);
    // The port part keeps its colon: "host:5000" gives ":5000".
    port = colon == std::string_view::npos ? std::string_view() : h.substr(colon);
  }
  // An IPv6 address without brackets ends here: "::1" has its first colon at 0, which leaves the
  // host empty.
  if (host.empty() || host.find_first_of("/?#@ \t") != std::string_view::npos) return std::nullopt;
  HostPort out{lower(host), std::nullopt};
  // ":" and up to five digits, or nothing; ":" alone names no port.
  if (!port.empty()) {
    // Also refuses text after a closing bracket, as in "[::1]x". Five digits reach at most 99999,
    // so the sum below cannot overflow.
    if (port.front() != ':' || port.size() > 6) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    if (port.size() > 1) out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

}  // namespace

std::optional<Origin> url_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;  // also "null"
  std::string scheme = lower(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // A browser never puts user information into an Origin or Referer.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  auto hp = split_host_port(authority);
  if (!hp) return std::nullopt;
  const std::uint16_t port = hp->port.value_or(scheme == "https" ? 443 : 80);
  return Origin{std::move(scheme), std::move(hp->host), port};
}

// An empty string stands for a Host that does not parse; HostRule::allows() refuses it.
std::string header_host(std::string_view host_header) {
  auto hp = split_host_port(host_header);
  return hp ? std::move(hp->host) : std::string();
}

std::optional<Origin> host_origin(std::string_view host_header) {
  auto hp = split_host_port(host_header);
  if (!hp) return std::nullopt;
  // The Host field carries no scheme; http is assumed, since the server speaks plain HTTP.
  return Origin{"http", std::move(hp->host), hp->port.value_or(80)};
}

bool same_origin(std::string_view origin, std::string_view host_header) {
  auto theirs = url_origin(origin);
  auto own = host_origin(host_header);
  // Both sides must parse: two unreadable values are never the same origin.
  return theirs && own && *theirs == *own;
}

std::optional<std::string> allowed_origin(const http::Request& request) {
  auto origin = request.header("Origin");
  auto host = request.header("Host");
  if (!origin || !host || !same_origin(*origin, *host)) return std::nullopt;
  // The browser compares the reply's header with the Origin it sent, so that text goes back
  // unchanged, not one rebuilt from the parsed parts.
  return std::string(*origin);
}

// None means the request is no preflight and goes on to the routes; an OPTIONS request without
// both fields is an ordinary one.
std::optional<web::HttpResponse> preflight(const http::Request& request) {
  if (request.method != http::Method::Options) return std::nullopt;
  auto method = request.header("Access-Control-Request-Method");
  if (!request.header("Origin") || !method) return std::nullopt;
  web::HttpResponse reply{200, "", "", {}};
  auto origin = allowed_origin(request);
  if (!origin) return reply;  // no CORS headers: the browser refuses the real request
  reply.headers.emplace_back("Access-Control-Allow-Origin", *origin);
  reply.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  // The requested method and header names are echoed without a look at the route table. Browsers
  // do not treat "*" as a wildcard when credentials are allowed.
  reply.headers.emplace_back("Access-Control-Allow-Methods", std::string(*method));
  if (auto headers = request.header("Access-Control-Request-Headers"))
    reply.headers.emplace_back("Access-Control-Allow-Headers", std::string(*headers));
  reply.headers.emplace_back("Access-Control-Max-Age", std::to_string(kPreflightMaxAge));
  reply.headers.emplace_back("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  return reply;
}

// `origin` must have come from allowed_origin(), since it is granted credentials here unchecked.
void add_cors_headers(web::HttpResponse& reply, std::string_view origin) {
  // Collected before the CORS headers are added, so the list names only what the reply already
  // carried: a 405 with an Allow header exposes "Allow".
  std::string exposed;
  for (const auto& [name, value] : reply.headers) {
    if (!exposed.empty()) exposed += ", ";
    exposed += name;
  }
  reply.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  reply.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  if (!exposed.empty()) reply.headers.emplace_back("Access-Control-Expose-Headers", std::move(exposed));
  reply.headers.emplace_back("Vary", "Origin");
}

bool refused_cross_site(const http::Request& request, bool changes_state) {
  // A GET whose route changes state is checked like a POST.
  if (is_safe(request.method) && !changes_state) return false;
  // Other values, "same-site" among them, do not settle it; the Origin or Referer decides then.
  if (auto site = request.header("Sec-Fetch-Site"); site && lower(*site) == "cross-site") return true;
  const auto host = request.header("Host").value_or("");
  // An Origin of "null" does not parse and is refused, and so is any Origin when Host is missing.
  // Referer counts only when there is no Origin.
  if (auto origin = request.header("Origin")) return !same_origin(*origin, host);
  if (auto referer = request.header("Referer")) return !same_origin(*referer, host);
  return false;  // not a browser's cross-site request (curl, the recipe tools)
}

web::HttpResponse cross_site_refusal() {
  return {403, "application/json", R"({"error":{"code":1,"message":"unauthorized"},"status":"error"})", {}};
}

}  // namespace kt_app_lib::server::origin
