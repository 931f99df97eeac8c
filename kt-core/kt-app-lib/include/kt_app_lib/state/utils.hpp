// Reading saved models and pairing their devices with the lab's: the fields of a stored
// device or container record, the records of a stored setup section, the guessed device
// links, and the mode swap that re-keys a user's drawing and connections.
//
// Stored setups are read tolerantly: whatever does not fit is skipped, never refused.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/value.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_app_lib/web/setup.hpp"

namespace kt_app_lib::state::utils {

// What a stored device or container record says of itself.
struct ExtractedData {
  std::optional<std::uint32_t> channels;  // the length of its "live" array
  std::optional<std::string> name;
  std::optional<std::string> type;

  friend bool operator==(const ExtractedData&, const ExtractedData&) = default;
};

// name: the record's "name" when that key is present (a string, else none), else
// "base"."name"; type: with a "base" key only "base"."type", else the record's "type";
// channels: the length of a "live" array.
ExtractedData extract_data(const kit::Value& record);

// The records of one stored section ("devices", "connections", "containers") in
// ascending order of their keys as text, a repeated key keeping its last entry. An
// entry that is not an object is skipped; its record is its `wrapper` member ("device",
// "connection", "container") when that is an object, else the entry itself. A section
// that is not an object has none. The pointers point into `section`.
std::vector<std::pair<std::string, const kit::Value*>> section_records(const kit::Value& section,
                                                                       std::string_view wrapper);

// A stored key as a number: decimal digits with an optional leading '+', in range.
std::optional<std::uint8_t> read_device_id(std::string_view key);
std::optional<std::uint32_t> read_container_id(std::string_view key);

// Links between the lab's devices (of `lab`) and the model's stored devices, found in
// three passes (name and kind, name, kind), each taking its candidates from the last to
// the first and linking each to the first lab device that fits. A stored device without
// an id, name or type takes part in none; a lab device may be linked many times. No
// stored setup or no "devices" object: no links.
web::setup::DeviceLinks guess_device_links(const UserAppState& lab, const kt_entity::ActivatableModel& model);

// Re-keys the user's drawing (SandboxData::swap_device_id) and the device ports of every
// connection of the user's setup through `mapping` (model id -> lab id), both under the
// session's write lock.
void swap_mode(const UserAppState& state, const std::map<std::uint8_t, std::uint8_t>& mapping);

}  // namespace kt_app_lib::state::utils
