/*
 * Reads a multipart/form-data body as a stream, part by part, through a window of fixed size. open
 * takes the boundary from the Content-Type; the caller then alternates next, which parses a part's
 * headers, with read or read_all for its data. begin_ and end_ mark the unread bytes in window_,
 * and fill moves them to the front and asks the body for more. Calling next early skips the rest
 * of the current part. Once reading has failed, later calls to read or next return the same error.
 */
#include "kt_app_lib/web/multipart.hpp"


#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "common/text/utf8.hpp"
#include "kt_app_lib/server/routes.hpp"

namespace kt_app_lib::web::multipart {

namespace {

using common::text::iequals;

std::unexpected<MultipartError> fail(std::string text) { return std::unexpected(MultipartError{std::move(text)}); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values other than EOF, and bytes
  // above 0x7F are negative where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The parameters of a header value after its first ';': name (lower case) and value,
// a quoted value unquoted ("\x" gives x). None when a quoted value does not end.
struct Param {
  std::string name;
  std::string value;
};
std::optional<std::vector<Param>> params(std::string_view value) {
  std::vector<Param> out;
  auto semi = value.find(';');
  if (semi == std::string_view::npos) return out;
  value.remove_prefix(semi + 1);
  while (!value.empty()) {
    value = trim(value);
    const auto eq = value.find('=');
    const auto next_semi = value.find(';');
    // In "; x; name=a" the first '=' lies behind the next ';', so x has no value.
    if (eq == std::string_view::npos || (next_semi != std::string_view::npos && next_semi < eq)) {
      // A bare token: skip it.
      if (next_semi == std::string_view::npos) break;
      value.remove_prefix(next_semi + 1);
      continue;
    }
    Param p{lower(trim(value.substr(0, eq))), {}};
    value.remove_prefix(eq + 1);
    value = trim(value);
    if (!value.empty() && value.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
          p.value += value[++i];
        } else if (value[i] == '"') {
          closed = true;
          break;
        } else {
          p.value += value[i];
        }
      }
      if (!closed) return std::nullopt;
      // i stands on the closing quote, and text between it and the next ';' is dropped. A ';'
      // inside the quotes was taken as text, so name="a;b" gives a;b.
      value.remove_prefix(i + 1);
      const auto after = value.find(';');
      value = after == std::string_view::npos ? std::string_view{} : value.substr(after + 1);
    } else {
      const auto end = value.find(';');
      p.value = std::string(trim(value.substr(0, end)));
      value = end == std::string_view::npos ? std::string_view{} : value.substr(end + 1);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// RFC 5987 ext-value: charset'language'percent-encoded; UTF-8 (and ASCII) only.
std::optional<std::string> ext_value(std::string_view v) {
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  // The language between the two quotes is not looked at: in utf-8'en'a%20b the charset is utf-8
  // and a%20b is decoded.
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return server::http::percent_decode(v.substr(q2 + 1));
}

}  // namespace

std::optional<MediaType> media_type(std::string_view content_type) {
  auto essence = trim(content_type.substr(0, content_type.find(';')));
  const auto slash = essence.find('/');
  // Both sides of the slash need text: "/json" and "text/" give none.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size()) return std::nullopt;
  return MediaType{lower(trim(essence.substr(0, slash))), lower(trim(essence.substr(slash + 1)))};
}

// The reader keeps a pointer to body, which must therefore outlive it.
std::expected<Reader, MultipartError> Reader::open(std::string_view content_type, BodyReader& body) {
  auto type = media_type(content_type);
  if (!type || type->type != "multipart" || type->subtype != "form-data")
    return fail("Could not find Content-Type header");
  auto ps = params(content_type);
  if (!ps) return fail("Could not find boundary in Content-Type header");
  for (const auto& p : *ps) {
    if (p.name != "boundary") continue;
    // The first boundary parameter decides, and a later one is not tried. RFC 2046 allows at most
    // 70 characters.
    if (p.value.empty() || p.value.size() > 70) return fail("Could not find boundary in Content-Type header");
    return Reader(p.value, body);
  }
  return fail("Could not find boundary in Content-Type header");
}

std::expected<Reader, MultipartError> Reader::open(std::string_view content_type, std::string_view body) {
  // Kept on the heap so that the address held by the reader stays valid when the reader and the
  // pointer are moved.
  auto owned = std::make_unique<StringBody>(body);
  auto reader = open(content_type, *owned);
  if (reader) reader->owned_ = std::move(owned);
  return reader;
}

// The window starts with a CRLF of its own, so that a delimiter at the very start of the
// body is found like every other; what comes before the first delimiter (a preamble) is
// read as a part of its own that nobody sees.
Reader::Reader(std::string boundary, BodyReader& body)
    : body_(&body), delimiter_("\r\n--" + std::move(boundary)), window_(kWindow, '\0') {
  window_[0] = '\r';
  window_[1] = '\n';
  end_ = 2;
  in_part_ = true;
}

std::unexpected<MultipartError> Reader::broken(std::string text) {
  done_ = true;
  in_part_ = false;
  failed_ = MultipartError{std::move(text)};
  return std::unexpected(*failed_);
}

// False means that the body has ended. Moving the bytes makes earlier views into window_ stale, so
// callers take theirs anew after each call.
std::expected<bool, MultipartError> Reader::fill() {
  if (body_done_) return false;
  if (begin_ > 0) {
    std::memmove(window_.data(), window_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // The unread bytes are already at the front, so a full window means that a single item, such as
  // a header line, does not fit.
  if (end_ == window_.size()) return broken("Could not parse multipart headers");
  auto got = body_->read(std::span(window_).subspan(end_));
  if (!got) return broken(std::move(got.error()));
  if (*got == 0) {
    body_done_ = true;
    return false;
  }
  total_ += *got;
  // Delimiters, headers and preamble count too. A body of exactly kFormLimit bytes still passes.
  if (total_ > kFormLimit) return broken("form size limit exceeded");
  end_ += *got;
  return true;
}

// Returns the next piece of the current part, or an empty view at its end. The view points into
// the window, so it has to be used or copied before the next call on the reader.
std::expected<std::string_view, MultipartError> Reader::read() {
  if (failed_) return std::unexpected(*failed_);
  for (;;) {
    if (!in_part_) return std::string_view{};
    const std::string_view held = std::string_view(window_).substr(begin_, end_ - begin_);
    const auto at = held.find(delimiter_);
    std::string_view piece;
    if (at != std::string_view::npos) {
      piece = held.substr(0, at);
      begin_ += at + delimiter_.size();
      in_part_ = false;
    } else if (held.size() >= delimiter_.size()) {
      // The last bytes may be the start of a delimiter: kept until more has come.
      piece = held.substr(0, held.size() - (delimiter_.size() - 1));
      // With the boundary AB the delimiter has 6 bytes: 10 held bytes give a piece of 5 and keep
      // 5. A piece cut here has at least one byte, so it cannot be mistaken for the end of the
      // part.
      begin_ += piece.size();
    } else {
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return broken("Multipart stream is incomplete");
      continue;
    }
    if (counted_) {
      // part_ starts again at 0 with each part, while in_memory_ adds up over all fields of the
      // form. The data of a part with a filename does not go into in_memory_.
      part_ += piece.size();
      if (part_is_file_ && part_ > kFilePartLimit) return broken("file size limit exceeded");
      if (!part_is_file_ && (in_memory_ += piece.size()) > kMemoryLimit) return broken("form memory limit exceeded");
    }
    if (!piece.empty() || !in_part_) return piece;
  }
}

// Stops at the empty piece that read gives at the end, so a part without data yields an empty
// string. On an error the text gathered so far is dropped.
std::expected<std::string, MultipartError> Reader::read_all() {
  std::string out;
  for (;;) {
    auto piece = read();
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (piece->empty()) return out;
    out.append(*piece);
  }
}

std::expected<std::optional<Part>, MultipartError> Reader::next() {
  if (failed_) return std::unexpected(*failed_);
  if (done_) return std::optional<Part>{};
  while (in_part_) {
    auto skipped = read();
    if (!skipped) return std::unexpected(std::move(skipped.error()));
  }
  // At least `n` bytes in the window, else the stream broke off.
  auto have = [this](std::size_t n) -> std::expected<void, MultipartError> {
    while (end_ - begin_ < n) {
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return broken("Multipart stream is incomplete");
    }
    return {};
  };
  // After a delimiter: "--" ends the form; else optional padding and CRLF.
  if (auto in = have(2); !in) return std::unexpected(std::move(in.error()));
  if (window_.compare(begin_, 2, "--") == 0) {
    // What follows the closing delimiter is not parsed, and later calls to next return no part.
    done_ = true;
    return std::optional<Part>{};
  }
  for (;;) {
    if (auto in = have(1); !in) return std::unexpected(std::move(in.error()));
    if (window_[begin_] != ' ' && window_[begin_] != '\t') break;
    ++begin_;
  }
  if (auto in = have(2); !in) return std::unexpected(std::move(in.error()));
  if (window_.compare(begin_, 2, "\r\n") != 0) return broken("Multipart stream is incomplete");
  begin_ += 2;

  Part part;
  bool disposition = false;
  for (;;) {
    const std::string_view held = std::string_view(window_).substr(begin_, end_ - begin_);
    const auto eol = held.find("\r\n");
    if (eol == std::string_view::npos) {
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return broken("Multipart stream is incomplete");
      continue;
    }
    const auto line = held.substr(0, eol);
    // Only the index moves, so line stays readable until the next fill; what is kept of it is
    // copied into part before that.
    begin_ += eol + 2;
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return broken("Could not parse multipart headers");
    const auto name = trim(line.substr(0, colon));
    const auto value = trim(line.substr(colon + 1));
    if (iequals(name, "Content-Type")) {
      part.content_type = std::string(value);
    } else if (iequals(name, "Content-Disposition")) {
      const auto kind = trim(value.substr(0, value.find(';')));
      if (!iequals(kind, "form-data")) return broken("Content-Disposition is not form-data");
      auto ps = params(value);
      if (!ps) return broken("Could not parse Content-Disposition header");
      std::optional<std::string> extended;
      for (auto& p : *ps) {
        if (p.name == "name") part.name = std::move(p.value);
        else if (p.name == "filename") part.filename = std::move(p.value);
        else if (p.name == "filename*") extended = ext_value(p.value);
      }
      // filename* wins over filename whichever comes first. One in an unsupported charset leaves
      // the plain filename in place.
      if (extended) part.filename = std::move(extended);
      disposition = true;
    }
  }
  if (!disposition) return broken("Content-Disposition header is missing");
  // The name is held with the field's data: a form of many long names is held too.
  if ((in_memory_ += part.name.size()) > kMemoryLimit) return broken("form memory limit exceeded");
  in_part_ = true;
  counted_ = true;
  part_ = 0;
  // The presence of the parameter decides, so filename="" makes the part a file as well.
  part_is_file_ = part.filename.has_value();
  return std::optional<Part>(std::move(part));
}

std::expected<std::size_t, std::string> StringBody::read(std::span<char> out) {
  const std::size_t n = std::min(out.size(), rest_.size());
  // Zero tells fill that the body has ended. fill does not ask with an empty span, because it
  // gives up on a full window first.
  if (n == 0) return 0;  // an empty body may have no bytes at all (memcpy needs them)
  std::memcpy(out.data(), rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

}  // namespace kt_app_lib::web::multipart
