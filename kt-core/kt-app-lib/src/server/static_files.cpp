/*
 * Maps a request path to a regular file under one root directory and builds the reply head plus
 * the byte span to send. `open` fixes the root in canonical form, and `serve` relies on that when
 * it checks that the resolved file still lies beneath it. `serve` first finds the file, then
 * refuses unsupported methods, then answers conditional requests, and only after that looks at
 * ranges. An empty optional means no file matched, which leaves the answer to the caller.
 */
#include "kt_app_lib/server/static_files.hpp"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <ctime>

namespace kt_app_lib::server::static_files {

namespace {

struct Type {
  std::string_view ext;
  std::string_view type;
};
constexpr std::array<Type, 24> kTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"csv", "text/csv"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
}};

// 64 bits need at most 16 hex digits, so the buffer cannot run out; `to_chars` writes no
// terminator, hence the explicit end pointer.
std::string hex(std::uint64_t v) {
  char buf[17];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, r.ptr);
}

std::string http_date(const struct ::timespec& t) {
  struct ::tm tm {};
  ::gmtime_r(&t.tv_sec, &tm);
  char buf[40];
  const auto n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Compares whole components, not characters: /srv/www2 is not within /srv/www, though the text is
// a prefix. Both paths must already be canonical.
bool within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

// Accepts digits only, from start to end: a sign, a space, trailing text or a value beyond 64 bits
// gives nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

enum class RangeKind { None, Ok, Unsatisfiable };
struct Range {
  // `None` means the whole file is sent; `first` and `last` are inclusive and count only with
  // `Ok`.
  RangeKind kind = RangeKind::None;
  std::uint64_t first = 0, last = 0;
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range; anything else (several ranges,
// other units, nonsense) is ignored and the whole file is sent.
Range parse_range(std::string_view h, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!h.starts_with(kUnit)) return {};
  h.remove_prefix(kUnit.size());
  if (h.find(',') != std::string_view::npos) return {};
  const auto dash = h.find('-');
  if (dash == std::string_view::npos) return {};
  const auto a = h.substr(0, dash), b = h.substr(dash + 1);
  if (a.empty()) {
    auto n = number(b);
    if (!n) return {};
    if (*n == 0 || size == 0) return {RangeKind::Unsatisfiable};
    // A suffix longer than the file means all of it. For 1000 bytes, "bytes=-200" gives 800 to
    // 999.
    const std::uint64_t len = std::min(*n, size);
    return {RangeKind::Ok, size - len, size - 1};
  }
  auto first = number(a);
  if (!first) return {};
  // The zero case keeps `size - 1` from wrapping; an empty file then fails the `first >= size`
  // test below.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = number(b);
    // A reversed range is ignored like a malformed one, not answered with 416.
    if (!l || *l < *first) return {};
    // An end past the file is cut back: "bytes=900-5000" of 1000 bytes gives 900 to 999.
    last = std::min(*l, last);
  }
  if (*first >= size) return {RangeKind::Unsatisfiable};
  return {RangeKind::Ok, *first, last};
}

bool etag_listed(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Dropping the weak prefix makes this a weak comparison, which is what If-None-Match calls
    // for.
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
  }
  return false;
}

}  // namespace

std::string_view content_type(std::string_view ext) {
  for (const auto& t : kTypes)
    if (t.ext == ext) return t.type;
  return "application/octet-stream";
}

std::expected<StaticFiles, std::error_code> StaticFiles::open(const std::filesystem::path& root) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec) return std::unexpected(ec);
  if (!std::filesystem::is_directory(canonical, ec))
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return StaticFiles(std::move(canonical));
}

std::optional<StaticReply> StaticFiles::serve(const http::Request& request) const {
  std::string_view path = request.path;
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::filesystem::path full = root_;
  path.remove_prefix(1);
  while (!path.empty()) {
    const auto slash = path.find('/');
    auto raw = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (raw.empty()) continue;
    auto seg = http::percent_decode(raw);
    // Decoding comes after splitting, so an encoded slash shows up inside a segment and is
    // refused. The leading dot rules out "..", and hidden files too; a NUL would cut short the
    // path given to `stat`.
    if (!seg || seg->front() == '.' || seg->find('/') != std::string::npos || seg->find('\0') != std::string::npos)
      return std::nullopt;
    full /= *seg;
  }

  struct ::stat st {};
  if (::stat(full.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) {
    full /= kIndexFile;
    if (::stat(full.c_str(), &st) != 0) return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::error_code ec;
  // `stat` follows symbolic links, so the segment checks alone do not keep the file under the
  // root; the resolved path is compared again.
  auto real = std::filesystem::canonical(full, ec);
  if (ec || !within(real, root_)) return std::nullopt;

  StaticReply out;
  if (request.method != http::Method::Get && request.method != http::Method::Head) {
    out.head = {405, "text/plain; charset=utf-8", std::string(kMethodRefused), {{"Allow", "GET, HEAD"}}};
    return out;
  }

  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Changes with size or modification time: 1000 bytes modified at second 1700000000 exactly gives
  // "3e8-6553f100.0".
  const std::string etag = "\"" + hex(size) + "-" + hex(static_cast<std::uint64_t>(st.st_mtim.tv_sec)) + "." +
                           hex(static_cast<std::uint64_t>(st.st_mtim.tv_nsec)) + "\"";
  const std::string modified = http_date(st.st_mtim);
  auto& head = out.head;
  head.headers = {{"ETag", etag}, {"Last-Modified", modified}, {"Cache-Control", "no-cache"}, {"Accept-Ranges", "bytes"}};
  // Taken from the resolved name, so a link gets the type of its target.
  const auto dot = real.filename().native().rfind('.');
  head.content_type = std::string(
      content_type(dot == std::string::npos ? std::string_view() : std::string_view(real.filename().native()).substr(dot + 1)));

  const auto inm = request.header("If-None-Match");
  const auto ims = request.header("If-Modified-Since");
  // If-Modified-Since counts only without If-None-Match, and must repeat the Last-Modified text
  // exactly; dates are not ordered.
  if ((inm && etag_listed(*inm, etag)) || (!inm && ims && *ims == modified)) {
    head.status = 304;
    head.content_type.clear();
    return out;
  }

  Range range;
  if (auto r = request.header("Range")) {
    auto if_range = request.header("If-Range");
    // A validator that no longer matches leaves the range at `None`, so a client resuming a
    // download gets the whole new file instead of mixed halves.
    if (!if_range || *if_range == etag || *if_range == modified) range = parse_range(*r, size);
  }
  if (range.kind == RangeKind::Unsatisfiable) {
    head.status = 416;
    head.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return out;
  }
  if (range.kind == RangeKind::Ok) {
    head.status = 206;
    head.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                   std::to_string(range.last) + "/" + std::to_string(size));
    // Both ends are inclusive, hence the 1: 800 to 999 is 200 bytes.
    out.file = FileSpan{std::move(real), range.first, range.last - range.first + 1};
    return out;
  }
  head.status = 200;
  out.file = FileSpan{std::move(real), 0, size};
  return out;
}

}  // namespace kt_app_lib::server::static_files
