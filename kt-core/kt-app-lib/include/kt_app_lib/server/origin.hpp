// The cross-origin layer and the cross-site check.
//
// Only pages of the server's own origin may read replies with the user's cookie: the
// scheme "http", the host and the port the request was sent to (its Host header; 80
// when it names no port). Their Origin is echoed with credentials allowed; any other
// origin, a page on another port of the same host included, gets no CORS headers at all.
//
// A request that changes state (any method but GET, HEAD and OPTIONS, and the GET routes
// marked as changing state) is refused when the browser says it comes from another site
// (Sec-Fetch-Site: cross-site) or when its Origin, or without one its Referer, names
// another origin, so a page elsewhere cannot act with the user's cookie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kt_app_lib/server/routes.hpp"
#include "kt_app_lib/web/http.hpp"

namespace kt_app_lib::server::origin {

inline constexpr unsigned kPreflightMaxAge = 3600;

// The scheme, host and port of an origin or URL.
struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 address in brackets
  std::uint16_t port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// The origin of an Origin or Referer value ("http://Host:5000/x" → http, "host", 5000;
// "http://host" → port 80, "https://host" → 443); none for "null" or text that is not
// http(s)://host[:port] (other schemes, user information, a bad port).
std::optional<Origin> url_origin(std::string_view url);
// The host of a Host header value ("10.0.0.2:5000" → "10.0.0.2", "[::1]:80" → "[::1]"),
// in lower case; empty when it is not host[:port].
std::string header_host(std::string_view host_header);
// The origin of this server's pages as a request's Host header names it: "http", its
// host and its port (80 when it names none); none when it is not host[:port].
std::optional<Origin> host_origin(std::string_view host_header);

// Whether `origin` (an Origin or Referer value) is the origin of the server the request
// was sent to (its Host header): same scheme, host and port.
bool same_origin(std::string_view origin, std::string_view host_header);

// The Origin to echo for this request, when it is the server's own (same_origin()).
std::optional<std::string> allowed_origin(const http::Request& request);

// The answer to a CORS preflight (OPTIONS with Origin and Access-Control-Request-Method),
// or none when the request is not one.
std::optional<web::HttpResponse> preflight(const http::Request& request);

// Adds the CORS headers for `origin` to a reply: the origin, credentials, Vary, and the
// reply's own headers as exposed.
void add_cors_headers(web::HttpResponse& reply, std::string_view origin);

// Whether a request to a route is refused as cross-site (see above).
bool refused_cross_site(const http::Request& request, bool changes_state);

// The refusal: 403 with the "unauthorized" error object.
web::HttpResponse cross_site_refusal();

}  // namespace kt_app_lib::server::origin
