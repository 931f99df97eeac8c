#include "kt_app_lib/state/downloads.hpp"

#include <iterator>

namespace kt_app_lib::state::downloads {

void DownloadStatus::save(UserModel kind, const DownloadUsersModelsRequestQuery& query, Clock::time_point now) {
  if (!query.uuid) return;
  std::lock_guard lock(mutex_);
  // Saves are rare (one per link a user asks for): sweeping here keeps the map to the
  // keys of the last hour without a timer of its own.
  std::erase_if(entries_, [now](const auto& e) { return e.second.expires <= now; });
  entries_.insert_or_assign(*query.uuid, Entry{DownloadData{query, kind}, now + kKeyLifetime});
}

std::optional<DownloadData> DownloadStatus::take(const kt_util::uuid::Uuid& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto node = entries_.extract(key);
  if (node.empty() || node.mapped().expires <= now) return std::nullopt;
  return std::move(node.mapped().data);
}

std::size_t DownloadStatus::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace kt_app_lib::state::downloads
