// An in-memory process table for tests of the registration rule.
#pragma once

#include <map>
#include <set>
#include <utility>

#include "kt_bg/tcp/process_table.hpp"

namespace kt_bg::tcp {

class FakeProcessTable final : public ProcessTable {
 public:
  std::int32_t self() const override { return self_pid; }
  std::uint32_t self_uid() const override { return uid; }
  std::optional<std::uint32_t> connection_uid(const kt_events::events::SocketAddr& client) const override {
    auto it = socket_uids.find(client);
    if (it == socket_uids.end()) return std::nullopt;
    return it->second;
  }
  std::vector<ProcessEntry> processes() const override {
    ++process_reads;
    return table;
  }
  bool owns_connection(std::int32_t pid, const kt_events::events::SocketAddr& client) const override {
    return owners.contains({pid, client});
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
