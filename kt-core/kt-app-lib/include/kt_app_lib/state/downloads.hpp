// The store of prepared downloads: the one-shot keys with which the batch route hands a
// download to the browser. A key is taken out (and so removed) by the first fetch, and
// expires kKeyLifetime after it was made, so keys that are never followed do not pile
// up for the life of the process. Kept in memory only.
//
// Bounded: an account keeps at most kKeysPerAccount keys and the store at most kMaxKeys;
// a save beyond either drops the oldest key (of that account, then of all), so a client
// that asks for links in a loop costs a fixed amount of memory. Each entry keeps only the
// list its kind downloads from (see save()).
//
// Thread-safe: one lock of its own, held only for the map operation (and the sweep of
// expired and surplus keys that a save does, over at most kMaxKeys entries).
#pragma once

#include <chrono>
#include <cstdint>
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
inline constexpr std::size_t kKeysPerAccount = 32;
inline constexpr std::size_t kMaxKeys = 1024;

struct DownloadData {
  DownloadUsersModelsRequestQuery query;
  UserModel kind = UserModel::Setups;
};

class DownloadStatus {
 public:
  // Stores the query under its key for `account` (the account that asked), replacing an
  // entry of the same key; a query without a key is not stored. The list the kind does
  // not download from is not kept: recipe logs keep their paths, the log events their
  // ids, the other kinds their ids; of an unused list that was given only an empty one
  // stays, since the download refuses a selection that names both lists or neither.
  void save(UserModel kind, const DownloadUsersModelsRequestQuery& query, std::int32_t account,
            Clock::time_point now = Clock::now());
  // Takes the entry of `key` out; none when there is none or it has expired.
  std::optional<DownloadData> take(const kt_util::uuid::Uuid& key, Clock::time_point now = Clock::now());
  // A copy of the entry of `key`, which stays (what a HEAD of the download reads); none
  // as for take().
  std::optional<DownloadData> peek(const kt_util::uuid::Uuid& key, Clock::time_point now = Clock::now()) const;
  std::size_t size() const;

 private:
  struct Entry {
    DownloadData data;
    Clock::time_point expires;
    std::int32_t account = 0;
    std::uint64_t order = 0;  // saves counted: the smallest is the oldest
  };
  using Map = std::unordered_map<kt_util::uuid::Uuid, Entry, kt_util::uuid::UuidHash>;
  // Drops the oldest entry among those `pick` accepts.
  template <class Pick>
  void drop_oldest(Pick pick);

  mutable std::mutex mutex_;
  Map entries_;
  std::uint64_t saves_ = 0;
};

}  // namespace kt_app_lib::state::downloads
