/*
 * Holds download selections under the uuid of their request until they are fetched or expire. save
 * trims the selection and makes room within the limits per account and in total; take hands an
 * entry out once, and peek copies it and leaves it in place. One mutex guards the map and the save
 * counter.
 */
#include "kt_app_lib/state/downloads.hpp"

#include <iterator>
#include <utility>

namespace kt_app_lib::state::downloads {

namespace {

// The selection as the download of `kind` reads it (see DownloadStatus::save).
DownloadUsersModelsRequestQuery kept_selection(UserModel kind, const DownloadUsersModelsRequestQuery& query) {
  DownloadUsersModelsRequestQuery kept;
  kept.uuid = query.uuid;
  switch (kind) {
    case UserModel::RecipeLogs:
      kept.paths = query.paths;
      // The ids themselves are dropped, but an empty list still records that the query had some.
      if (query.ids) kept.ids.emplace();
      break;
    case UserModel::LogEvents:
      kept.ids = query.ids;
      break;
    default:
      kept.ids = query.ids;
      if (query.paths) kept.paths.emplace();
      break;
  }
  return kept;
}

}  // namespace

// Scans for the matching entry with the lowest save number and erases it; without a match the map
// stays as it is. The caller must hold mutex_.
template <class Pick>
void DownloadStatus::drop_oldest(Pick pick) {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (pick(it->second) && (oldest == entries_.end() || it->second.order < oldest->second.order)) oldest = it;
  if (oldest != entries_.end()) entries_.erase(oldest);
}

void DownloadStatus::save(UserModel kind, const DownloadUsersModelsRequestQuery& query, std::int32_t account,
                          Clock::time_point now) {
  if (!query.uuid) return;
  Entry entry{DownloadData{kept_selection(kind, query), kind}, now + kKeyLifetime, account, 0};
  std::lock_guard lock(mutex_);
  // Saves are rare (one per link a user asks for): sweeping here keeps the map to the
  // keys of the last hour without a timer of its own.
  std::erase_if(entries_, [now](const auto& e) { return e.second.expires <= now; });
  // A key saved again is removed before counting, so replacing it does not push out another entry.
  entries_.erase(*query.uuid);
  std::size_t own = 0;
  for (const auto& [key, e] : entries_) own += e.account == account ? 1 : 0;
  if (own >= kKeysPerAccount) drop_oldest([account](const Entry& e) { return e.account == account; });
  // Both limits are checked before the insertion, so the new entry fills the place just freed.
  if (entries_.size() >= kMaxKeys) drop_oldest([](const Entry&) { return true; });
  entry.order = ++saves_;
  entries_.emplace(*query.uuid, std::move(entry));
}

std::optional<DownloadData> DownloadStatus::take(const kt_util::uuid::Uuid& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // The entry leaves the map even when it has expired. An entry whose expiry equals now already
  // counts as expired.
  auto node = entries_.extract(key);
  if (node.empty() || node.mapped().expires <= now) return std::nullopt;
  return std::move(node.mapped().data);
}

std::optional<DownloadData> DownloadStatus::peek(const kt_util::uuid::Uuid& key, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.expires <= now) return std::nullopt;
  return it->second.data;
}

std::size_t DownloadStatus::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace kt_app_lib::state::downloads
