// An in-memory process table for tests of the registration rule.
#pragma once

#include <cstddef>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "kt_bg/tcp/process_table.hpp"

namespace kt_bg::tcp {

class FakeProcessTable final : public ProcessTable {
 public:
  std::int32_t self() const override { return self_pid; }
  std::uint32_t self_uid() const override { return uid; }
  // A socket's inode is its client's place in `socket_uids`, from 1.
  std::optional<kt_util::network::LocalSocket> client_socket(
      const kt_events::events::SocketAddr& client) const override {
    auto it = socket_uids.find(client);
    if (it == socket_uids.end()) return std::nullopt;
    return kt_util::network::LocalSocket{it->second,
                                         static_cast<std::uint64_t>(std::distance(socket_uids.begin(), it)) + 1};
  }
  std::vector<ProcessEntry> processes() const override {
    ++process_reads;
    return table;
  }
  bool holds_socket(std::int32_t pid, std::uint64_t inode) const override {
    if (inode == 0 || inode > socket_uids.size()) return false;
    auto it = std::next(socket_uids.begin(), static_cast<std::ptrdiff_t>(inode - 1));
    return owners.contains({pid, it->first});
  }

  std::optional<common::system::SpawnedChild> spawned(std::int32_t pid) const override {
    auto it = children.find(pid);
    if (it == children.end()) return std::nullopt;
    return it->second;
  }

  std::optional<common::system::ProcStat> stat(std::int32_t pid) const override {
    auto it = stats.find(pid);
    if (it == stats.end()) return std::nullopt;
    return it->second;
  }

  std::int32_t self_pid = 100;
  std::map<std::int32_t, common::system::ProcStat> stats;
  std::map<std::int32_t, common::system::SpawnedChild> children;
  std::uint32_t uid = 1000;
  std::map<kt_events::events::SocketAddr, std::uint32_t> socket_uids;
  std::vector<ProcessEntry> table;
  std::set<std::pair<std::int32_t, kt_events::events::SocketAddr>> owners;
  mutable int process_reads = 0;
};

}  // namespace kt_bg::tcp
