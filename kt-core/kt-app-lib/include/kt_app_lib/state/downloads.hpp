// The store of prepared downloads: the one-shot keys with which the batch route hands a
// download to the browser. A key is taken out (and so removed) by the first fetch, and
// expires kKeyLifetime after it was made, so keys that are never followed do not pile
// up for the life of the process. Kept in memory only.
//
// Thread-safe: one lock of its own, held only for the map operation (and the sweep of
// expired keys that a save does).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "kt_app_lib/web/users/models.hpp"
#include "kt_util/uuid.hpp"

namespace kt_app_lib::state::downloads {

using web::users::models::DownloadUsersModelsRequestQuery;
using web::users::models::UserModel;
using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kKeyLifetime{3600};

struct DownloadData {
  DownloadUsersModelsRequestQuery query;
  UserModel kind = UserModel::Setups;
};

class DownloadStatus {
 public:
  // Stores the query under its key, replacing an entry of the same key; a query without
  // a key is not stored.
  void save(UserModel kind, const DownloadUsersModelsRequestQuery& query, Clock::time_point now = Clock::now());
  // Takes the entry of `key` out; none when there is none or it has expired.
  std::optional<DownloadData> take(const kt_util::uuid::Uuid& key, Clock::time_point now = Clock::now());
  std::size_t size() const;

 private:
  struct Entry {
    DownloadData data;
    Clock::time_point expires;
  };
  mutable std::mutex mutex_;
  std::unordered_map<kt_util::uuid::Uuid, Entry, kt_util::uuid::UuidHash> entries_;
};

}  // namespace kt_app_lib::state::downloads
