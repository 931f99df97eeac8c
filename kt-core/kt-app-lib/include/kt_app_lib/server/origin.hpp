// The cross-origin layer and the cross-site check.
//
// Only pages served from the server's own host (any port: the front end's development
// server included) may read replies with the user's cookie: their Origin is echoed with
// credentials allowed; any other origin gets no CORS headers at all.
//
// A request that changes state (any method but GET, HEAD and OPTIONS, and the GET routes
// marked as changing state) is refused when the browser says it comes from another site
// (Sec-Fetch-Site: cross-site) or when its Origin, or without one its Referer, names
// another host, so a page elsewhere cannot act with the user's cookie.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kt_app_lib/server/routes.hpp"
#include "kt_app_lib/web/http.hpp"

namespace kt_app_lib::server::origin {

inline constexpr unsigned kPreflightMaxAge = 3600;

// The host of an origin or URL ("http://Host:5000/x" → "host"); none for "null" or text
// that is not http(s)://host[:port] (other schemes, user information, a bad port).
std::optional<std::string> url_host(std::string_view url);
// The host of a Host header value ("10.0.0.2:5000" → "10.0.0.2", "[::1]:80" → "[::1]"),
// in lower case; empty when it is not host[:port].
std::string header_host(std::string_view host_header);

// Whether `origin` names the host the request was sent to (its Host header).
bool same_host(std::string_view origin, std::string_view host_header);

// The Origin to echo for this request, when it has one from the server's own host.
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
