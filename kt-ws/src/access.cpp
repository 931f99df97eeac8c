#include "kt_ws/access.hpp"

#include <algorithm>
#include <cctype>

namespace kt_ws::access {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The host of "host", "host:port", "[v6]" or "[v6]:port"; none when malformed.
std::optional<std::string_view> host_of(std::string_view authority) {
  if (authority.empty()) return std::nullopt;
  std::string_view host;
  std::string_view rest;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (host.empty() || host.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() > 6) return std::nullopt;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  return host;
}

}  // namespace

std::optional<SessionUser> FakeSessionResolver::resolve(std::string_view cookie_header) const {
  const auto token = find_cookie(cookie_header, "sessionid");
  if (!token) return std::nullopt;
  if (auto it = sessions_.find(*token); it != sessions_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string_view> find_cookie(std::string_view cookie_header, std::string_view name) {
  while (!cookie_header.empty()) {
    const auto semi = cookie_header.find(';');
    const std::string_view pair = trim(cookie_header.substr(0, semi));
    cookie_header = semi == std::string_view::npos ? std::string_view{} : cookie_header.substr(semi + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != name) continue;
    std::string_view value = trim(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

bool origin_allowed(std::optional<std::string_view> origin, std::string_view host_header) {
  if (!origin) return true;
  const std::string_view text = trim(*origin);
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return false;  // also "null"
  const std::string_view scheme = text.substr(0, scheme_end);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return false;
  const auto origin_host = host_of(text.substr(scheme_end + 3));
  const auto own_host = host_of(trim(host_header));
  return origin_host && own_host && iequals(*origin_host, *own_host);
}

}  // namespace kt_ws::access
