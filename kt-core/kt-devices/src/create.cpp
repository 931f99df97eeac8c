/*
 * Builds devices from add-device messages and puts them into the device list, together with the
 * children of a virtual device. A message's kind picks a catalog entry, the entry creates the
 * device, and add_created inserts it and then has its children made. The Lifecycle hooks answer
 * the list's questions about children, using the same catalog that built the parent. Deleting runs
 * the other way: the children's step comes first, then the device itself.
 */
#include "kt_devices/create.hpp"

#include <algorithm>
#include <string>

#include "kit/log.hpp"

#include "common/device/kinds.hpp"
#include "kt_devices/virtual_device.hpp"
#include "kt_types/device/temp_device.hpp"
#include "model_entries.hpp"

namespace kt_devices {

namespace {

// One line per model; each entry is made in its model's file (model_entries.hpp).
Catalog build_models() {
  // A kind missing from this list cannot be created through the default catalog: create_device
  // returns nullopt and add_device answers invalid_type.
  Catalog c;
  c.add(kt_types::device::model_entry<kt_types::device::TempDevice>());
  c.add(detail::virtual_device_entry());
  c.add(detail::peristaltic_pump_entry());
  c.add(detail::pinch_valve_entry());
  c.add(detail::solenoid_valve_entry());
  c.add(detail::test_device_entry());
  c.add(detail::ph_probe_entry());
  c.add(detail::balance_entry());
  c.add(detail::pressure_transducer_entry());
  c.add(detail::temperature_probe_entry());
  c.add(detail::mass_flow_meter_entry());
  c.add(detail::syringe_pump_entry());
  c.add(detail::optical_density_probe_entry());
  return c;
}

}  // namespace

const Catalog& models() {
  // Built on the first call and kept until the program ends, so the returned reference and the
  // entry pointers found in it stay usable.
  static const Catalog catalog = build_models();
  return catalog;
}

std::optional<DeviceObj> create_device(const AddDeviceMessage& message) { return create_device(message, models()); }

std::optional<DeviceObj> create_device(const AddDeviceMessage& message, const Catalog& catalog) {
  const auto* entry = catalog.find(message.mapping.kind);
  if (entry == nullptr || entry->create == nullptr) return std::nullopt;
  DeviceObj device;
  if (message.mapping.size > common::device::kinds::kMaxChannels) {
    // Every reader of outside sizes refuses these; a message built in code gets the limit.
    AddDeviceMessage capped = message;
    capped.mapping.size = common::device::kinds::kMaxChannels;
    device = entry->create(capped);
  } else {
    device = entry->create(message);
  }
  if (!device) return std::nullopt;
  // The message's recording default is applied here, after creation, so the models' own create
  // functions need not do it.
  device->update_recordable(message.defaults.record);
  return device;
}

std::optional<std::vector<ChildDevice>> after_add_device(Device& device, const AddDeviceMessage& message,
                                                         const Catalog& catalog) {
  // nullopt means the device is not a virtual device; a virtual device that makes no children
  // gives an empty list instead.
  auto* parent = kt_types::device::device_cast<virtual_device::VirtualDevice>(device);
  if (parent == nullptr) return std::nullopt;
  return parent->generate_nodes(message, catalog);
}

std::optional<std::vector<std::uint8_t>> before_delete_device(const Device& device) {
  const auto* parent = kt_types::device::device_cast<virtual_device::VirtualDevice>(device);
  if (parent == nullptr) return std::nullopt;
  std::vector<std::uint8_t> ids;
  const unsigned p = parent->base().device_id;
  // The count is capped at 255 before the addition so that a huge number_devices cannot wrap the
  // sum. Parent 10 with 6 children gives 11 to 16; parent 250 gives 251 to 254, because no child
  // sits above 254. With number_devices 0, last equals the parent's id and the list stays empty.
  const unsigned last = std::min<unsigned>(p + std::min<std::uint32_t>(parent->number_devices, 255u), 254u);
  for (unsigned id = p + 1; id <= last; ++id) ids.push_back(static_cast<std::uint8_t>(id));
  return ids;
}

std::vector<ChildDevice> Lifecycle::after_add_device(Device& device, const AddDeviceMessage& message) const {
  auto children = kt_devices::after_add_device(device, message, catalog_);
  return children ? std::move(*children) : std::vector<ChildDevice>{};
}

// True for any virtual device, even with number_devices 0, since an empty id list still counts as
// a value.
bool Lifecycle::has_children(const Device& device) const { return before_delete_device(device).has_value(); }

std::uint8_t Lifecycle::placed_children(const Device& device) const {
  const auto* setup = kt_types::device::device_cast<virtual_device::VirtualDevice>(device);
  return setup == nullptr ? 0 : setup->placed_children();
}

const Lifecycle& lifecycle() {
  // Calling models() here completes the catalog before the hooks exist, so it also outlives them
  // at program exit.
  static const Lifecycle hooks(models());
  return hooks;
}

namespace {

// Why an addition was refused: the requested id kept for another device's child, or a
// set-up's child ids, naming the ids wanted and those that were in the way.
void log_refused(const DeviceList& devices, const AddDeviceMessage& message, std::uint8_t placed) {
  const auto kind = common::device::kinds::as_str(message.mapping.kind);
  // Without a requested id there is no single place to report on, so only a device that needs room
  // for children is logged.
  if (!message.device_id) {
    if (placed > 0)
      kit::log::warn("kt_devices", "{} refused: no free id has the {} ids after it free for its children", kind,
                     placed);
    return;
  }
  const std::uint8_t p = *message.device_id;
  if (auto holder = devices.reserved_for(p))
    kit::log::warn("kt_devices", "{} at id {} refused: the id is kept for a child of device {}", kind, p, *holder);
  if (placed == 0) return;
  std::string wanted;
  std::string in_way;
  // Counted in unsigned, because a uint8_t would wrap past 255. A set-up at 20 with 6 children
  // wants 21 to 26.
  for (unsigned id = unsigned{p} + 1; id <= unsigned{p} + placed; ++id) {
    if (!wanted.empty()) wanted += ", ";
    wanted += std::to_string(id);
    // The limit is tested before the cast below, which would otherwise turn 256 into 0 and look up
    // the wrong id.
    bool blocked = id > kt_types::device::kLastId;
    if (!blocked) {
      const auto i = static_cast<std::uint8_t>(id);
      const auto holder = devices.reserved_for(i);
      // An id already reserved for p itself is not in the way. One reserved for another device is,
      // and an unreserved one is when a device occupies it.
      blocked = holder ? *holder != p : devices.contains(i);
    }
    if (!blocked) continue;
    if (!in_way.empty()) in_way += ", ";
    in_way += std::to_string(id);
  }
  kit::log::warn("kt_devices", "{} at id {} refused: the ids of its children ({}) must all be free and at most {}; "
                 "in the way: {}", kind, p, wanted, kt_types::device::kLastId, in_way.empty() ? "none" : in_way);
}

// Adding and the children, with the hooks of the catalog the device was created from.
kt_types::device::Result<std::uint8_t> add_created(const DeviceList& devices, const AddDeviceMessage& message,
                                                   DeviceObj device, const Lifecycle& hooks) {
  // Null can only come from the overload that takes a finished device, as create_device reports a
  // failed creation as nullopt.
  if (!device) return std::unexpected(common::device::error::Error::addition_error());
  // Read before the device is moved into the list, because the refusal log still needs the number
  // afterwards.
  const std::uint8_t placed = hooks.placed_children(*device);
  auto id = devices.add_device(message, std::move(device), hooks);
  if (!id) {
    log_refused(devices, message, placed);
    return id;
  }
  // Runs only after the insertion has succeeded, as the children are placed relative to the id the
  // parent was given.
  if (auto s = devices.after_add_device(*id, message, hooks); !s) return std::unexpected(std::move(s.error()));
  return id;
}

}  // namespace

kt_types::device::Result<std::uint8_t> add_device(const DeviceList& devices, const AddDeviceMessage& message) {
  return add_device(devices, message, models());
}

kt_types::device::Result<std::uint8_t> add_device(const DeviceList& devices, const AddDeviceMessage& message,
                                                  const Catalog& catalog) {
  auto device = create_device(message, catalog);
  if (!device) {
    // No device will be added for this message, so a temporary device at the requested id is
    // released before the error is returned.
    if (message.device_id) devices.release_temp_device(*message.device_id);
    return std::unexpected(common::device::error::Error::invalid_type());
  }
  // The temporary Lifecycle lives until add_created returns, which covers both the insertion and
  // the making of the children.
  return add_created(devices, message, std::move(*device), Lifecycle(catalog));
}

// Takes a device that is already built, so the kind lookup, the channel cap and the recording
// default of create_device are not applied here. Its children come from the default catalog.
kt_types::device::Result<std::uint8_t> add_device(const DeviceList& devices, const AddDeviceMessage& message,
                                                  DeviceObj device) {
  return add_created(devices, message, std::move(device), lifecycle());
}

kt_types::device::Result<void> delete_device(const DeviceList& devices, std::uint8_t id) {
  // The children's step needs the parent still in the list, since their ids are worked out from
  // its id and number_devices. If it fails, the device is not deleted.
  if (auto s = devices.before_delete_device(id, lifecycle()); !s) return s;
  return devices.delete_device(id);
}

}  // namespace kt_devices
