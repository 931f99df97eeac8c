// A finished HTTP reply as the web layer builds it; the HTTP server turns it into its
// framework's response. Kept free of the framework so that every layer can build one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kt_app_lib::web {

// The body of a reply made while it is sent (a download archive), instead of whole
// before the reply starts. The server asks for one piece at a time, on a request worker,
// and asks for the next only once the last is written to the socket: a reply holds one
// piece and what its maker keeps between pieces, however slowly the client reads, and no
// worker waits for the client.
class ReplyBody {
 public:
  // Puts the body's next bytes into `out` (empty on entry): true while more follow, false
  // with the last piece (which may be empty). An error text when the body cannot be
  // finished: the reply is then broken off, never ended as if complete. May block.
  virtual std::expected<bool, std::string> next(std::string& out) = 0;
  // The body's whole size when known before its first piece (a stored text): the reply
  // then carries it as its Content-Length, as a reply made whole would, instead of going
  // out chunked. The pieces must add up to it.
  virtual std::optional<std::uint64_t> size() const { return std::nullopt; }
  virtual ~ReplyBody() = default;
};

struct HttpResponse {
  unsigned status = 200;
  std::string content_type;  // none written when empty
  std::string body;
  // Further reply headers (Allow, Content-Disposition, ...), written in this order.
  std::vector<std::pair<std::string, std::string>> headers{};
  // When set, the body is this one's, sent as it is made (chunked unless its size is
  // known), and `body` is unused.
  std::shared_ptr<ReplyBody> stream{};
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
