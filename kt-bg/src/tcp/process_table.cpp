#include "kt_bg/tcp/process_table.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kt_bg::tcp {

PeerTrust trust_peer(const ProcessTable& table, const kt_events::events::SocketAddr& client) {
  const auto uid = table.connection_uid(client);
  if (!uid) return PeerTrust::Stranger;  // no such socket on this host
  if (*uid == table.self_uid()) return PeerTrust::SameAccount;

  // Walk down from this program, one generation at a time. /proc is read entry by entry
  // while processes come and go, so the snapshot need not be a tree: each process is
  // visited once at most.
  std::unordered_multimap<std::int32_t, std::int32_t> children;
  for (const auto& entry : table.processes()) children.emplace(entry.parent, entry.pid);
  std::unordered_set<std::int32_t> seen{table.self()};
  std::vector<std::int32_t> generation{table.self()};
  while (!generation.empty()) {
    std::vector<std::int32_t> next;
    for (const std::int32_t parent : generation) {
      auto [first, last] = children.equal_range(parent);
      for (auto it = first; it != last; ++it) {
        if (!seen.insert(it->second).second) continue;
        if (table.owns_connection(it->second, client)) return PeerTrust::Descendant;
        next.push_back(it->second);
      }
    }
    generation = std::move(next);
  }
  return PeerTrust::Stranger;
}

}  // namespace kt_bg::tcp
