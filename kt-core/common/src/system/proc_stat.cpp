#include "common/system/proc_stat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>

#include "common/fs/fd.hpp"

namespace common::system {

namespace {

// Field `number` (3 and up) of a line whose fields from 3 on are `fields`.
template <class T>
std::optional<T> stat_field(std::string_view fields, int number) {
  for (int field = 3; field < number; ++field) {
    const auto end = fields.find(' ');
    if (end == std::string_view::npos) return std::nullopt;
    fields.remove_prefix(end + 1);
  }
  T value{};
  const auto [last, ec] = std::from_chars(fields.data(), fields.data() + fields.size(), value);
  if (ec != std::errc() || last == fields.data()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  const auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size() || line[close + 1] != ' ') return std::nullopt;
  const std::string_view fields = line.substr(close + 2);
  const auto parent = stat_field<std::int32_t>(fields, 4);
  const auto start_time = stat_field<std::uint64_t>(fields, 22);
  if (!parent || !start_time) return std::nullopt;
  return ProcStat{fields.front(), *parent, *start_time};
}

std::optional<ProcStat> read_proc_stat(pid_t pid, const std::filesystem::path& proc) {
  if (pid <= 0) return std::nullopt;
  const auto path = proc / std::to_string(pid) / "stat";
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  // The line is a few hundred bytes (the name is at most 64 of them): one read takes it
  // whole, and a longer one is cut at the buffer, past field 22.
  std::array<char, 1024> buffer;
  std::size_t have = 0;
  while (have < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + have, buffer.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  return parse_proc_stat(std::string_view(buffer.data(), have));
}

}  // namespace common::system
