// A finished HTTP reply as the web layer builds it; the HTTP server turns it into its
// framework's response. Kept free of the framework so that every layer can build one.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kt_app_lib::web {

struct HttpResponse {
  unsigned status = 200;
  std::string content_type;  // none written when empty
  std::string body;
  // Further reply headers (Allow, Content-Disposition, ...), written in this order.
  std::vector<std::pair<std::string, std::string>> headers{};
  friend bool operator==(const HttpResponse&, const HttpResponse&) = default;
};

// A request body read as it arrives, by a route that streams its body (an upload route)
// instead of having the server read it whole first.
class BodyReader {
 public:
  // Some of the body's next bytes, put into `out` (not empty): their number, 0 at the end
  // of the body; an error text when the body breaks off, stalls or crosses its limit
  // (the body is then over: every later call fails too). May block.
  virtual std::expected<std::size_t, std::string> read(std::span<char> out) = 0;

 protected:
  ~BodyReader() = default;
};

}  // namespace kt_app_lib::web
