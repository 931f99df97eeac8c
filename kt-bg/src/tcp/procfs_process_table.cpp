// The process table of this host, read from /proc.
#include "kt_bg/tcp/process_table.hpp"

#include <unistd.h>

#include <charconv>
#include <optional>
#include <string>
#include <system_error>

#include "common/system/proc_stat.hpp"
#include "kt_util/network/socket_owner.hpp"

namespace kt_bg::tcp {

namespace stdfs = std::filesystem;

// A table can be made for another directory, process id or account; an id left out becomes this
// process's own, an account left out its effective uid.
ProcfsProcessTable::ProcfsProcessTable(stdfs::path proc, std::optional<std::int32_t> self,
                                       std::optional<std::uint32_t> self_uid)
    : proc_(std::move(proc)),
      self_(self.value_or(static_cast<std::int32_t>(::getpid()))),
      self_uid_(self_uid.value_or(static_cast<std::uint32_t>(::geteuid()))) {}

// Passes on the two ends but not proc_, so a table made for another directory does not redirect
// this lookup.
std::optional<kt_util::network::ClientSocket> ProcfsProcessTable::client_socket(
    const kt_events::events::SocketAddr& client, const kt_events::events::SocketAddr& server) const {
  return kt_util::network::client_socket({client.ip, client.port}, {server.ip, server.port});
}

std::vector<ProcessEntry> ProcfsProcessTable::processes() const {
  std::vector<ProcessEntry> out;
  std::error_code dir_ec;
  // The error_code forms keep a failing read from throwing: the walk stops and the entries
  // gathered so far are returned.
  for (stdfs::directory_iterator it(proc_, dir_ec), end; !dir_ec && it != end; it.increment(dir_ec)) {
    // A copy, as filename() returns a temporary that a reference would outlive.
    const auto name = it->path().filename().native();
    std::int32_t pid = 0;
    const auto [last, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number that fits: "123" passes, "self" has no digits and "12ab"
    // stops early.
    if (ec != std::errc() || last != name.data() + name.size()) continue;  // not a process
    if (auto stat = common::system::read_proc_stat(pid, proc_)) out.push_back({pid, stat->parent});
  }
  return out;
}

bool ProcfsProcessTable::holds_socket(std::int32_t pid, std::uint64_t inode) const {
  return kt_util::network::process_holds_socket(pid, inode, proc_);
}

std::optional<common::system::SpawnedChild> ProcfsProcessTable::spawned(std::int32_t pid) const {
  // Only this very process's children are its own; a table of another process (tests)
  // has none on record.
  if (self_ != static_cast<std::int32_t>(::getpid())) return std::nullopt;
  return common::system::spawned_child(static_cast<pid_t>(pid));
}

// Keeps nothing between calls, so run_goes_on() can compare a fresh start time with the recorded
// one.
std::optional<common::system::ProcStat> ProcfsProcessTable::stat(std::int32_t pid) const {
  return common::system::read_proc_stat(static_cast<pid_t>(pid), proc_);
}

}  // namespace kt_bg::tcp
