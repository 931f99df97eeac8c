#include "kt_app_lib/web/multipart.hpp"

#include <cctype>
#include <strings.h>

#include "kt_app_lib/server/routes.hpp"

namespace kt_app_lib::web::multipart {

namespace {

std::unexpected<MultipartError> fail(std::string text) { return std::unexpected(MultipartError{std::move(text)}); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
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
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size()) return std::nullopt;
  return MediaType{lower(trim(essence.substr(0, slash))), lower(trim(essence.substr(slash + 1)))};
}

std::expected<Reader, MultipartError> Reader::open(std::string_view content_type, std::string_view body) {
  auto type = media_type(content_type);
  if (!type || type->type != "multipart" || type->subtype != "form-data")
    return fail("Could not find Content-Type header");
  auto ps = params(content_type);
  if (!ps) return fail("Could not find boundary in Content-Type header");
  for (const auto& p : *ps) {
    if (p.name != "boundary") continue;
    if (p.value.empty() || p.value.size() > 70) return fail("Could not find boundary in Content-Type header");
    if (body.size() > kFormLimit) return fail("form size limit exceeded");
    return Reader(p.value, body);
  }
  return fail("Could not find boundary in Content-Type header");
}

std::expected<std::optional<Part>, MultipartError> Reader::next() {
  if (done_) return std::optional<Part>{};
  auto broken = [this](std::string text) {
    done_ = true;
    rest_ = {};
    return fail(std::move(text));
  };
  const std::string_view dash_boundary = std::string_view(delimiter_).substr(2);
  if (!started_) {
    // The first delimiter may follow a preamble; it starts the body or a line.
    std::size_t at = rest_.starts_with(dash_boundary) ? 0 : std::string_view::npos;
    if (at == std::string_view::npos) {
      at = rest_.find(delimiter_);
      if (at == std::string_view::npos) return broken("Multipart stream is incomplete");
      at += 2;
    }
    rest_.remove_prefix(at + dash_boundary.size());
    started_ = true;
  }
  // After a delimiter: "--" ends the form; else optional padding and CRLF.
  if (rest_.starts_with("--")) {
    done_ = true;
    return std::optional<Part>{};
  }
  while (!rest_.empty() && (rest_.front() == ' ' || rest_.front() == '\t')) rest_.remove_prefix(1);
  if (!rest_.starts_with("\r\n")) return broken("Multipart stream is incomplete");
  rest_.remove_prefix(2);

  Part part;
  bool disposition = false;
  for (;;) {
    const auto eol = rest_.find("\r\n");
    if (eol == std::string_view::npos) return broken("Multipart stream is incomplete");
    const auto line = rest_.substr(0, eol);
    rest_.remove_prefix(eol + 2);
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
      if (extended) part.filename = std::move(extended);
      disposition = true;
    }
  }
  if (!disposition) return broken("Content-Disposition header is missing");

  const auto end = rest_.find(delimiter_);
  if (end == std::string_view::npos) return broken("Multipart stream is incomplete");
  part.data = rest_.substr(0, end);
  rest_.remove_prefix(end + delimiter_.size());
  if (part.filename) {
    if (part.data.size() > kFilePartLimit) return broken("file size limit exceeded");
  } else {
    in_memory_ += part.data.size();
    if (in_memory_ > kMemoryLimit) return broken("form memory limit exceeded");
  }
  return std::optional<Part>(std::move(part));
}

}  // namespace kt_app_lib::web::multipart
