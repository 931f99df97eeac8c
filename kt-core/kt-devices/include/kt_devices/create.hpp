// Device creation: every device object is made here from an AddDeviceMessage, by the
// model that the catalog registers for the message's kind. A kind without a model
// creates nothing.
//
// The catalog of the built-in models (models()) is filled once, on first use, and is
// read-only afterwards. A model joins it with one line in create.cpp's model list.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kt_events/events.hpp"
#include "kt_types/device/catalog.hpp"
#include "kt_types/device/device.hpp"
#include "kt_types/device/list.hpp"

namespace kt_devices {

using kt_events::events::AddDeviceMessage;
using kt_types::device::Catalog;
using kt_types::device::ChildDevice;
using kt_types::device::Device;
using kt_types::device::DeviceList;
using kt_types::device::DeviceObj;

// The built-in models, the temporary device's reader ("unknown") included.
const Catalog& models();

// The device for the message's kind, built from its channel count (at most
// kinds::kMaxChannels), interface, variant and configuration, with its recordables
// switched by the message's recording default; none when the kind has no model.
std::optional<DeviceObj> create_device(const AddDeviceMessage& message);
std::optional<DeviceObj> create_device(const AddDeviceMessage& message, const Catalog& catalog);

// The children a device brings with it (a virtual device's set-up), or none.
std::optional<std::vector<ChildDevice>> after_add_device(Device& device, const AddDeviceMessage& message,
                                                         const Catalog& catalog);
// The ids a virtual device addresses its children by (parent + 1 to parent + n,
// computed on whole numbers and never past 254), or none for any other device.
std::optional<std::vector<std::uint8_t>> before_delete_device(const Device& device);

// The registry hooks backed by a catalog.
class Lifecycle final : public kt_types::device::LifecycleHooks {
 public:
  explicit Lifecycle(const Catalog& catalog) : catalog_(catalog) {}
  std::vector<ChildDevice> after_add_device(Device& device, const AddDeviceMessage& message) const override;
  bool has_children(const Device& device) const override;
  std::uint8_t placed_children(const Device& device) const override;

 private:
  const Catalog& catalog_;
};
// The hooks of the built-in models.
const Lifecycle& lifecycle();

// The three steps of adding a device: create it, add it to the list, add its
// children. A kind without a model gives InvalidType ("Invalid Type") and adds
// nothing; when the message asked for an id that a TempDevice reserved, that
// reservation is released, so a failed creation never holds an id. A TFF set-up whose
// six child ids (after the requested id, or after any free id when none is requested)
// are not all free and at most 254 gives AdditionError, adds nothing and is logged with
// those ids; a board's placeholder stays, as the board still answers to that id on its
// bus until it is gone. Gives the id.
kt_types::device::Result<std::uint8_t> add_device(const DeviceList& devices, const AddDeviceMessage& message);
kt_types::device::Result<std::uint8_t> add_device(const DeviceList& devices, const AddDeviceMessage& message,
                                                  const Catalog& catalog);
// The last two steps, for a device the caller created from `message` with the built-in
// models (the device service does, to report a kind without a model itself): the same
// id rules, children and refusals as above.
kt_types::device::Result<std::uint8_t> add_device(const DeviceList& devices, const AddDeviceMessage& message,
                                                  DeviceObj device);

// The two steps of deleting a device: its children (exactly the devices that name it
// as their parent), then the device.
kt_types::device::Result<void> delete_device(const DeviceList& devices, std::uint8_t id);

}  // namespace kt_devices
