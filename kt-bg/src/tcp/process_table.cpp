#include "kt_bg/tcp/process_table.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

namespace kt_bg::tcp {

PeerIdentity trust_peer(const ProcessTable& table, const std::optional<kt_util::network::ClientSocket>& socket) {
  if (!socket) return {};  // no such socket on this host
  const PeerIdentity by_account{socket->uid == table.self_uid() ? PeerTrust::SameAccount : PeerTrust::Stranger};

  // Walk down from this program, one generation at a time. /proc is read entry by entry
  // while processes come and go, so the snapshot need not be a tree: each process is
  // visited once at most.
  std::unordered_multimap<std::int32_t, std::int32_t> children;
  for (const auto& entry : table.processes()) children.emplace(entry.parent, entry.pid);
  // Also the set of processes seen: this program is its own entry.
  std::unordered_map<std::int32_t, std::int32_t> parent_of{{table.self(), table.self()}};
  std::vector<std::int32_t> generation{table.self()};
  std::optional<std::int32_t> owner;
  while (!generation.empty() && !owner) {
    std::vector<std::int32_t> next;
    for (const std::int32_t parent : generation) {
      auto [first, last] = children.equal_range(parent);
      for (auto it = first; it != last && !owner; ++it) {
        if (!parent_of.try_emplace(it->second, parent).second) continue;
        if (table.holds_socket(it->second, socket->inode)) owner = it->second;
        next.push_back(it->second);
      }
    }
    generation = std::move(next);
  }
  if (!owner) return by_account;  // not below this program

  // Up from the owner: the nearest recipe on the line names the user. The last process
  // on the way, a child of this program, tells whether the line is one it started.
  bool started_here = false;
  for (std::int32_t at = *owner; at != table.self(); at = parent_of.at(at)) {
    const auto child = table.spawned(at);
    if (child && child->recipe_user) {
      // Read after spawned() checked the start time: a process that took the id since
      // has another stamp, and the run then never counts as going on.
      const auto stat = table.stat(at);
      if (!stat) return {};  // ended meanwhile
      return {PeerTrust::Recipe, *child->recipe_user, RecipeRun{at, stat->start_time}};
    }
    started_here = child.has_value();
  }
  if (!started_here) return {};  // adopted: whose it was cannot be told
  return by_account;
}

bool run_goes_on(const ProcessTable& table, const RecipeRun& run) {
  const auto stat = table.stat(run.pid);
  return stat && stat->start_time == run.start_time && !stat->ended();
}

}  // namespace kt_bg::tcp
