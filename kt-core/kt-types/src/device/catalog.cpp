/*
 * Keeps a table of device models and uses it to build devices from JSON. Entries go in through
 * add, which keeps kinds and tag names unique, so either find overload has at most one match.
 * Catalog::read takes the "type" string, looks up its entry and hands the whole object to that
 * entry's reader.
 */
#include "kt_types/device/catalog.hpp"

#include <string>

#include "kit/serde.hpp"

namespace kt_types::device {

bool Catalog::add(const ModelEntry& entry) {
  for (const auto& e : entries_)
    if (e.kind == entry.kind || e.tag_name == entry.tag_name) return false;
  entries_.push_back(entry);
  return true;
}

const ModelEntry* Catalog::find(common::device::kinds::Type kind) const {
  for (const auto& e : entries_)
    if (e.kind == kind) return &e;
  return nullptr;
}

const ModelEntry* Catalog::find(std::string_view tag_name) const {
  for (const auto& e : entries_)
    if (e.tag_name == tag_name) return &e;
  return nullptr;
}

std::expected<DeviceObj, kit::Error> Catalog::read(const kit::Value& json) const {
  if (!json.is_object()) return std::unexpected(kit::invalid_type(json, "a device object"));
  const kit::Value* type = json.find("type");
  if (type == nullptr) return std::unexpected(kit::missing_field("type"));
  if (!type->is_string()) return std::unexpected(kit::invalid_type(*type, "a device type name"));
  const ModelEntry* e = find(std::string_view(type->as_string()));
  // An entry without a reader counts as unknown here, and the error lists just the tag names that
  // can be read.
  if (e == nullptr || e->read == nullptr) {
    std::vector<std::string_view> names;
    for (const auto& entry : entries_)
      if (entry.read != nullptr) names.push_back(entry.tag_name);
    return std::unexpected(kit::unknown_variant(type->as_string(), names.data(), names.size()));
  }
  return e->read(json);
}

}  // namespace kt_types::device
