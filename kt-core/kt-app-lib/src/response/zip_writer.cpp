#include "kt_app_lib/response/zip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "kit/time.hpp"

namespace kt_app_lib::response::zip {

namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndOfCentral = 0x06054b50;
constexpr std::uint16_t kVersionMadeBy = (3u << 8) | 20u;  // Unix, zip 2.0
constexpr std::uint16_t kVersionNeeded = 10;                // stored entries
constexpr std::uint16_t kUtf8Names = 1u << 11;
constexpr std::uint32_t kRegularFile0644 = (0100644u << 16);

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// MS-DOS time and date of `ms` (UTC); 1980-01-01 00:00 outside 1980..2107.
std::pair<std::uint16_t, std::uint16_t> dos_time(std::int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(ms)};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  const int y = static_cast<int>(ymd.year());
  if (y < 1980 || y > 2107) return {0, static_cast<std::uint16_t>((1u << 5) | 1u)};
  const auto time = static_cast<std::uint16_t>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                                               (hms.seconds().count() / 2));
  const auto date = static_cast<std::uint16_t>(((y - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                                               static_cast<unsigned>(ymd.day()));
  return {time, date};
}

error::Error zip_error(std::string text) { return common::error::ZipError{std::move(text)}; }
error::Error io_error() { return common::io::Error::os(errno); }

// Removes the temporary file when it goes out of scope, whatever happened.
struct TempFile {
  std::string path;
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// "name (2).ext": the stem gets the number, so the extension stays what opens the file.
std::string numbered(std::string_view name, std::size_t n) {
  const auto dot = name.rfind('.');
  const auto stem_end = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
  return std::string(name.substr(0, stem_end)) + " (" + std::to_string(n) + ")" + std::string(name.substr(stem_end));
}

}  // namespace

std::string plain_name(std::string_view name) {
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  while (name.starts_with("..")) name.remove_prefix(2);
  if (name.empty() || name == ".") return std::string(kUnnamed);
  return std::string(name);
}

std::vector<std::string> entry_names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& e : entries) names.push_back(plain_name(e.name));
  const std::unordered_set<std::string> taken(names.begin(), names.end());
  std::unordered_set<std::string> used;
  for (std::string& name : names) {
    if (used.contains(name)) {
      // The first free number, skipping the names other entries have as they are.
      std::string other;
      for (std::size_t n = 2;; ++n) {
        other = numbered(name, n);
        if (!used.contains(other) && !taken.contains(other)) break;
      }
      name = std::move(other);
    }
    used.insert(name);
  }
  return names;
}

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::expected<void, error::Error> encode(const std::vector<Entry>& entries, std::int64_t now_ms, std::string& out) {
  constexpr auto k32 = std::numeric_limits<std::uint32_t>::max();
  if (entries.size() >= 0xFFFF) return std::unexpected(zip_error("too many entries for a zip archive"));
  const auto [time, date] = dos_time(now_ms);
  std::string central;
  const std::vector<std::string> names = entry_names(entries);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const std::string& name = names[i];
    if (name.size() > 0xFFFF) return std::unexpected(zip_error("entry name too long: " + name.substr(0, 64)));
    if (e.data.size() >= k32 || out.size() >= k32) return std::unexpected(zip_error("archive too large"));
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto crc = crc32(e.data);
    const auto size = static_cast<std::uint32_t>(e.data.size());
    const auto name_len = static_cast<std::uint16_t>(name.size());
    put32(out, kLocalHeader);
    put16(out, kVersionNeeded);
    put16(out, kUtf8Names);
    put16(out, 0);  // stored
    put16(out, time);
    put16(out, date);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, name_len);
    put16(out, 0);
    out += name;
    out += e.data;

    put32(central, kCentralHeader);
    put16(central, kVersionMadeBy);
    put16(central, kVersionNeeded);
    put16(central, kUtf8Names);
    put16(central, 0);
    put16(central, time);
    put16(central, date);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, name_len);
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, kRegularFile0644);
    put32(central, offset);
    central += name;
  }
  if (out.size() + central.size() >= k32) return std::unexpected(zip_error("archive too large"));
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, kEndOfCentral);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return {};
}

std::expected<std::string, error::Error> write_archive(const std::vector<Entry>& entries) {
  const std::int64_t now = kit::time::now_ms();
  const char* tmpdir = std::getenv("TMPDIR");
  std::string dir = tmpdir && *tmpdir ? tmpdir : "/tmp";
  if (dir.back() != '/') dir += '/';
  // The time alone would let two archives of the same millisecond share a file.
  std::string name = dir + std::to_string(now) + "-XXXXXX.kt.temp";
  TempFile tmp;
  tmp.fd = ::mkstemps(name.data(), 8);
  if (tmp.fd < 0) return std::unexpected(io_error());
  tmp.path = name;

  std::string bytes;
  if (auto built = encode(entries, now, bytes); !built) return std::unexpected(std::move(built.error()));
  for (std::size_t done = 0; done < bytes.size();) {
    const auto n = ::write(tmp.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error());
    }
    done += static_cast<std::size_t>(n);
  }
  // Read back what the file holds: what reaches the client is what was written.
  if (::lseek(tmp.fd, 0, SEEK_SET) < 0) return std::unexpected(io_error());
  std::string back;
  back.resize(bytes.size());
  for (std::size_t got = 0; got < back.size();) {
    const auto n = ::read(tmp.fd, back.data() + got, back.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error());
    }
    if (n == 0) return std::unexpected(error::Error(common::io::Error::custom(common::io::ErrorKind::UnexpectedEof,
                                                                           "temporary archive shorter than written")));
    got += static_cast<std::size_t>(n);
  }
  ::close(tmp.fd);
  tmp.fd = -1;
  if (::unlink(tmp.path.c_str()) != 0) return std::unexpected(io_error());
  tmp.path.clear();
  return back;
}

}  // namespace kt_app_lib::response::zip
