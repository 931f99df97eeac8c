/*
 * Renumbers the devices of a sandbox drawing and builds the JSON value kept with a saved model.
 * The saved form is the ordinary written value with its f32 flags removed afterwards.
 */
#include "kt_app_lib/web/sandbox.hpp"

#include <utility>

#include "codec_impl.hpp"

namespace kt_app_lib::web::sandbox {
namespace {

// A float written from an f32 member carries the flag that makes its text the short
// f32 form; dropping it leaves the same double, written with all its digits.
void widen_floats(kit::Value& v) {
  switch (v.kind()) {
    case kit::Value::Kind::Float:
      // For example, an f32 0.1 written as 0.1 becomes 0.10000000149011612.
      if (v.is_f32()) v = kit::Value(v.as_float());
      break;
    case kit::Value::Kind::Array:
      for (auto& item : v.as_array()) widen_floats(item);
      break;
    case kit::Value::Kind::Object:
      for (auto& member : v.as_object()) widen_floats(member.second);
      break;
    default:
      break;
  }
}

}  // namespace

void SandboxData::swap_device_id(const std::map<std::uint8_t, std::uint8_t>& mapping) {
  // The old map is taken out whole and a new one filled, so a mapping of 1 to 2 and 2 to 1
  // exchanges the drawings without one overwriting the other.
  auto old = std::exchange(devices, std::nullopt);
  std::map<std::uint8_t, DeviceSandboxData> swapped;
  if (old) {
    for (auto& [id, drawing] : *old) {
      auto it = mapping.find(id);
      // A device the mapping does not name is dropped from the drawing.
      if (it == mapping.end()) continue;
      // If two old ids lead to the same new id, the drawing visited last stays.
      swapped.insert_or_assign(it->second, std::move(drawing));
    }
  }
  // Set even when there was no map before, so devices ends up empty and not absent.
  devices = std::move(swapped);
}

kit::Value to_saved_model_value(const SandboxData& data) {
  kit::Value v = kit::to_value(data);
  widen_floats(v);
  return v;
}

}  // namespace kt_app_lib::web::sandbox

KT_WEB_READER(kt_app_lib::web::sandbox::Point);
KT_WEB_WRITER(kt_app_lib::web::sandbox::Point);
KT_WEB_READER(kt_app_lib::web::sandbox::NodeData);
KT_WEB_WRITER(kt_app_lib::web::sandbox::NodeData);
KT_WEB_READER(kt_app_lib::web::sandbox::DeviceSandboxData);
KT_WEB_WRITER(kt_app_lib::web::sandbox::DeviceSandboxData);
KT_WEB_READER(kt_app_lib::web::sandbox::ConnectingPoint);
KT_WEB_WRITER(kt_app_lib::web::sandbox::ConnectingPoint);
KT_WEB_READER(kt_app_lib::web::sandbox::ConnectionData);
KT_WEB_WRITER(kt_app_lib::web::sandbox::ConnectionData);
KT_WEB_READER(kt_app_lib::web::sandbox::SandboxData);
KT_WEB_WRITER(kt_app_lib::web::sandbox::SandboxData);
KT_WEB_READER(kt_app_lib::web::sandbox::UpdateUserSandboxRequestPayload);
KT_WEB_WRITER(kt_app_lib::web::sandbox::UpdateUserSandboxRequestPayload);
KT_WEB_WRITER(kt_app_lib::web::sandbox::UpdateUserSandboxResponsePayload);
