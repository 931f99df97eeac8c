#include "kt_bg/tcp/process_table.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kt_bg::tcp {

PeerIdentity trust_peer(const ProcessTable& table, const kt_events::events::SocketAddr& client) {
  const auto uid = table.connection_uid(client);
  if (!uid) return {};  // no such socket on this host
  const PeerIdentity by_account{*uid == table.self_uid() ? PeerTrust::SameAccount : PeerTrust::Stranger};

  // Walk down from this program, one generation at a time. /proc is read entry by entry
  // while processes come and go, so the snapshot need not be a tree: each process is
  // visited once at most.
  std::unordered_multimap<std::int32_t, std::int32_t> children;
  for (const auto& entry : table.processes()) children.emplace(entry.parent, entry.pid);
  std::unordered_map<std::int32_t, std::int32_t> parent_of;
  std::unordered_set<std::int32_t> seen{table.self()};
  std::vector<std::int32_t> generation{table.self()};
  std::optional<std::int32_t> owner;
  while (!generation.empty() && !owner) {
    std::vector<std::int32_t> next;
    for (const std::int32_t parent : generation) {
      auto [first, last] = children.equal_range(parent);
      for (auto it = first; it != last && !owner; ++it) {
        if (!seen.insert(it->second).second) continue;
        parent_of[it->second] = parent;
        if (table.owns_connection(it->second, client)) owner = it->second;
        next.push_back(it->second);
      }
    }
    generation = std::move(next);
  }
  if (!owner) return by_account;  // not below this program

  // Up from the owner: the nearest recipe on the line names the user.
  std::int32_t top = *owner;
  for (std::int32_t at = *owner; at != table.self(); at = parent_of.at(at)) {
    top = at;
    if (auto child = table.spawned(at); child && child->recipe_user) return {PeerTrust::Recipe, *child->recipe_user};
  }
  if (!table.spawned(top)) return {};  // adopted: whose it was cannot be told
  return by_account;
}

}  // namespace kt_bg::tcp
