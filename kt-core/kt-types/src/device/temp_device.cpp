/*
 * Creates, reads and writes the temporary device that holds an id for an owner. for_owner goes
 * through the shared assign_id without a name, so the device gets the default one.
 */
#include "kt_types/device/temp_device.hpp"

#include <memory>

namespace kt_types::device {

TempDevice TempDevice::for_owner(common::user::UserId owner) {
  TempDevice d;
  d.assign_id(kTempDeviceId, owner, std::nullopt, std::nullopt);
  return d;
}

kit::Value TempDevice::into_live() const { return kit::to_value(live); }

void TempDevice::dump_live_to(std::string& out) const { kit::dump_to(out, live); }

kit::Value TempDevice::to_value() const {
  kit::Value body = kit::to_value(*this);
  kit::Object o;
  o.reserve(4);
  // The type tag goes in first, ahead of the device's own fields, which are moved over in their
  // existing order.
  o.emplace_back("type", kit::Value(tag_name()));
  for (auto& m : body.as_object()) o.push_back(std::move(m));
  return kit::Value(std::move(o));
}

std::string TempDevice::debug() const { return kit::debug(*this); }

std::expected<DeviceObj, kit::Error> TempDevice::from_value(const kit::Value& json) {
  auto d = std::make_unique<TempDevice>();
  if (auto s = kit::read(json, *d); !s) return std::unexpected(std::move(s.error()));
  return DeviceObj(std::move(d));
}

}  // namespace kt_types::device
