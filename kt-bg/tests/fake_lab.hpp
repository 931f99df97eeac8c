// The lab's device list for the transport tests: ids 1 to 254, the requested one when
// free, else the first free one; deleting an id that is not held fails as the real list
// does. Counts what the workers asked of it. Like the real list it takes its own lock:
// the manager and the workers call it from their own strands; the test reads the fields
// while no handler runs.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "kt_bg/comm/lab.hpp"

namespace kt_bg::comm::testing {

class FakeLab final : public LabDevices {
 public:
  std::expected<std::uint8_t, common::error::Error> add_temp_device(std::optional<std::uint8_t> requested) override {
    std::lock_guard lock(mutex);
    ++adds;
    if (requested && *requested >= 1 && *requested <= 254 && !used[*requested]) {
      used[*requested] = true;
      return *requested;
    }
    for (int id = 1; id <= 254; ++id)
      if (!used[id]) {
        used[id] = true;
        return static_cast<std::uint8_t>(id);
      }
    return std::unexpected(common::error::Error(common::device::error::Error::addition_error()));
  }
  std::expected<void, common::error::Error> delete_device(std::uint8_t id) override {
    std::lock_guard lock(mutex);
    deleted.push_back(id);
    if (!used[id]) return std::unexpected(common::error::Error(common::device::error::Error::invalid_index(id)));
    used[id] = false;
    return {};
  }
  void clear() override {
    std::lock_guard lock(mutex);
    used.fill(false);
    ++clears;
  }
  void estop() override {
    std::lock_guard lock(mutex);
    ++estops;
  }
  std::size_t count() const { return static_cast<std::size_t>(std::count(used.begin(), used.end(), true)); }

  std::mutex mutex;
  std::array<bool, 256> used{};
  std::vector<std::uint8_t> deleted;
  int adds = 0;
  int clears = 0;
  int estops = 0;
};

}  // namespace kt_bg::comm::testing
