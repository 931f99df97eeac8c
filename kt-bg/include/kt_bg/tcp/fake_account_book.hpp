// An in-memory account book for tests of the recipe port: the accounts that stand.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "kt_bg/tcp/accounts.hpp"

namespace kt_bg::tcp {

class FakeAccountBook final : public AccountBook {
 public:
  explicit FakeAccountBook(std::set<std::uint32_t> standing = {}) : standing_(std::move(standing)) {}
  std::optional<bool> known(std::uint32_t number) const override {
    std::lock_guard lock(mutex_);
    return standing_.contains(number);
  }
  void check(std::uint32_t number, std::function<void(bool)> done) override { done(*known(number)); }
  // Locks or deletes the account (it no longer stands), or lets it stand again.
  void set(std::uint32_t number, bool stands) {
    std::lock_guard lock(mutex_);
    if (stands) standing_.insert(number);
    else standing_.erase(number);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::uint32_t> standing_;
};

}  // namespace kt_bg::tcp
