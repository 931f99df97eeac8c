// An in-memory process table for tests of the registration rule.
#pragma once

#include <map>
#include <set>
#include <utility>

#include "kt_bg/tcp/process_table.hpp"

namespace kt_bg::tcp {

// Answers every query from public fields that a test fills in directly. The fields are not linked,
// so one process may need matching entries in several of them. Nothing is locked: do not change
// them while another thread asks.
class FakeProcessTable final : public ProcessTable {
 public:
  std::int32_t self() const override { return self_pid; }
  std::uint32_t self_uid() const override { return uid; }
  // By the client end alone: the server end is always this program's port.
  std::optional<kt_util::network::ClientSocket> client_socket(const kt_events::events::SocketAddr& client,
                                                              const kt_events::events::SocketAddr&) const override {
    auto it = sockets.find(client);
    if (it == sockets.end()) return std::nullopt;
    return it->second;
  }
  std::vector<ProcessEntry> processes() const override {
    ++process_reads;
    return table;
  }
  // With {7, 42} in `holders`, process 7 holds inode 42 but not 43; a pair that was never added
  // reads as not held.
  bool holds_socket(std::int32_t pid, std::uint64_t inode) const override { return holders.contains({pid, inode}); }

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
  // A pid listed in `table` still has no stat until it gets an entry here.
  std::map<std::int32_t, common::system::ProcStat> stats;
  std::map<std::int32_t, common::system::SpawnedChild> children;
  std::uint32_t uid = 1000;
  std::map<kt_events::events::SocketAddr, kt_util::network::ClientSocket> sockets;
  std::vector<ProcessEntry> table;
  std::set<std::pair<std::int32_t, std::uint64_t>> holders;  // process, socket inode
  // Mutable because processes() is const yet counts its calls here; the other lookups leave it
  // unchanged.
  mutable int process_reads = 0;
};

}  // namespace kt_bg::tcp
