/*
 * Supplies the behavior devices share: identity and default naming, do-nothing versions of the
 * device operations, and the update-then-record sequence. A device type that overrides nothing
 * accepts messages and actions with an empty result and is not recorded, because its stream is
 * nullopt. The last functions wrap a device's value under a "device" key for listings.
 */
#include "kt_types/device/device.hpp"

#include <cstdio>

#include "kt_types/recordable_update.hpp"

namespace kt_types::device {

void ErasedDevice::assign_id(std::uint8_t id, common::user::UserId user, std::optional<std::string_view> name,
                             std::optional<std::uint8_t> virtual_device_id) {
  DeviceBase& b = base_mut();
  b.device_id = id;
  b.user_id = user;
  b.virtual_device_id = virtual_device_id;
  if (name) {
    b.set_name(*name);
    return;
  }
  // The default name is built from base().type, so the type must be set before an id is assigned
  // without a name.
  b.set_name(default_name(id));
}

std::string ErasedDevice::default_name(std::uint8_t id) const {
  // Kind names have at most 20 bytes, so "<type>_<6 digits>" always fits 32 bytes.
  char digits[8];
  // The buffer holds exactly the underscore, six digits and the terminator; id 7 gives "_000007".
  std::snprintf(digits, sizeof digits, "_%06u", static_cast<unsigned>(id));
  std::string text(base().type.view());
  text += digits;
  return text;
}

void ErasedDevice::dump_live_to(std::string& out) const { into_live().dump_to(out); }

Result<ActionResponse> Device::handle_action(const kit::Value&, std::uint8_t) { return ActionResponse{}; }

Result<UpdateOutcome> Device::update(const InterfaceMessage&) { return UpdateOutcome{}; }

std::optional<recordable::RecordableStream> Device::to_recordable_stream(std::int64_t) { return std::nullopt; }

void Device::update_recordable(bool) {}

std::optional<kit::Value> Device::get_sim_params() const { return std::nullopt; }

std::optional<kit::Value> Device::set_sim_params(std::vector<SimParam>) { return std::nullopt; }

void Device::estop() {}

std::optional<recipe::RecipeStatusPayloadMessage> Device::get_eresume_actions() const { return std::nullopt; }

std::vector<kit::Value> Device::do_eresume_actions(std::optional<ResumeSelection>) { return {}; }

std::optional<double> Device::get_live(const Accessor&, std::size_t) const { return std::nullopt; }

Result<UpdateOutcome> Device::update_and_record(const InterfaceMessage& message, std::int64_t now_ms,
                                                kt_events::events::Sender bus) {
  auto outcome = update(message);
  // A failed update returns before any stream is asked for, so nothing is recorded for it.
  if (!outcome) return outcome;
  if (auto stream = to_recordable_stream(now_ms)) {
    recordable::update_recordable_from_stream(*stream, base(), std::move(bus));
    // The stream is moved away only after the recording call has finished reading it.
    spare_stream_ = std::move(*stream);
  }
  return outcome;
}

kit::Value device_obj_value(const Device& device) {
  kit::Object o;
  o.emplace_back("device", device.to_value());
  return kit::Value(std::move(o));
}

std::string device_obj_json(const Device& device) { return device_obj_value(device).dump_ordered(); }

}  // namespace kt_types::device
