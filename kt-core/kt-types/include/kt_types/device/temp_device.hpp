// TempDevice: holds an id in a device list while a board that was just found (CAN,
// USB serial, a Pi peripheral) is being given its device. Kind "unknown" (-1), no
// channels; every behaviour is the default (actions answered empty, updates do
// nothing, no recording, no parameters, no live values, no resumption). It never
// changes by itself and is replaced when the real device is added under its id.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/device/base.hpp"
#include "common/device/user.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kt_types/device/device.hpp"

namespace kt_types::device {

// The id a TempDevice carries in its own DeviceBase (its key in the list is 1 to 254).
inline constexpr std::uint8_t kTempDeviceId = 255;

// JSON: {"type": "unknown", "random_id": [...], "base": {...}, "live": n}. Reading
// takes "random_id", "base" and "live", all required; other keys are ignored.
class TempDevice final : public Device {
 public:
  static constexpr common::device::kinds::Type kKind = common::device::kinds::Type::Unknown;

  std::vector<std::uint8_t> random_id;  // empty when the registry makes it
  DeviceBase base_;
  std::uint8_t live = 0;

  // The registry's placeholder: the default DeviceBase given id 255, the owner, no name
  // and no parent, so its name is "_000255".
  static TempDevice for_owner(common::user::UserId owner);

  kit::Value into_live() const override;
  void dump_live_to(std::string& out) const override;
  const DeviceBase& base() const override { return base_; }
  DeviceBase& base_mut() override { return base_; }
  kit::Value to_value() const override;
  std::string debug() const override;

  common::device::kinds::Type kind() const override { return kKind; }
  std::size_t size() const override { return 0; }
  std::string_view tag_name() const override { return "unknown"; }

  static std::expected<DeviceObj, kit::Error> from_value(const kit::Value& json);

  friend bool operator==(const TempDevice& a, const TempDevice& b) {
    return a.random_id == b.random_id && a.base_ == b.base_ && a.live == b.live;
  }
  static constexpr auto kit_record() {
    return kit::record("TempDevice", kit::field("random_id", &TempDevice::random_id),
                       kit::field("base", &TempDevice::base_), kit::field("live", &TempDevice::live));
  }
};

}  // namespace kt_types::device
