// The catalog of device models: one table from kind to creator and from tag name to
// JSON reader. Each model registers itself with one entry (model_entry<M>()); a kind
// without an entry has no model, and creating it gives nothing.
//
// A catalog is filled once, before it is shared, and only read afterwards (any thread).
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "common/device/kinds.hpp"
#include "kit/error.hpp"
#include "kit/value.hpp"
#include "kt_events/events.hpp"
#include "kt_types/device/device.hpp"

namespace kt_types::device {

struct ModelEntry {
  common::device::kinds::Type kind = common::device::kinds::Type::Unknown;
  std::string_view tag_name;
  // Builds the model from an add-device message (channel count, interface, variant,
  // configuration). Null for a kind that is never created (the temporary device).
  DeviceObj (*create)(const kt_events::events::AddDeviceMessage& message) = nullptr;
  // Reads the model from its device JSON (the "type" key is not looked at).
  std::expected<DeviceObj, kit::Error> (*read)(const kit::Value& json) = nullptr;
};

// The entry of a model type M, which provides
//   static constexpr common::device::kinds::Type kKind;
//   static DeviceObj create(const AddDeviceMessage&);          (optional)
//   static std::expected<DeviceObj, kit::Error> from_value(const kit::Value&);
template <class M>
ModelEntry model_entry() {
  ModelEntry e;
  e.kind = M::kKind;
  e.tag_name = common::device::kinds::as_str(M::kKind);
  if constexpr (requires { &M::create; }) e.create = &M::create;
  e.read = &M::from_value;
  return e;
}

class Catalog {
 public:
  // Registers a model. A second entry for a kind already registered is refused (false).
  bool add(const ModelEntry& entry);

  const ModelEntry* find(common::device::kinds::Type kind) const;
  const ModelEntry* find(std::string_view tag_name) const;

  // A device from its JSON, by the reader registered under its "type" value.
  std::expected<DeviceObj, kit::Error> read(const kit::Value& json) const;

  const std::vector<ModelEntry>& entries() const { return entries_; }

 private:
  std::vector<ModelEntry> entries_;
};

}  // namespace kt_types::device
