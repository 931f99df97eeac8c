#include "kt_app_lib/web/sandbox.hpp"

#include <utility>

namespace kt_app_lib::web::sandbox {

void SandboxData::swap_device_id(const std::map<std::uint8_t, std::uint8_t>& mapping) {
  auto old = std::exchange(devices, std::nullopt);
  std::map<std::uint8_t, DeviceSandboxData> swapped;
  if (old) {
    for (auto& [id, drawing] : *old) {
      auto it = mapping.find(id);
      if (it == mapping.end()) continue;
      swapped.insert_or_assign(it->second, std::move(drawing));
    }
  }
  devices = std::move(swapped);
}

}  // namespace kt_app_lib::web::sandbox
