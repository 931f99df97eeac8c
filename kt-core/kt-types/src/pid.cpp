/*
 * Manages the list of PID controllers: creating, updating, removing and looking them up, and
 * writing them as JSON keyed by id. Creation resolves the input and output devices first, then
 * picks an id and stores the controller in one exclusive step on the map. The JSON writers copy
 * controllers out of the map before converting them, since conversion can fail on a timestamp.
 */
#include "kt_types/pid.hpp"

#include <utility>

#include "kit/serde.hpp"
#include "kt_types/device/list.hpp"

namespace kt_types::pid {

std::expected<kit::Value, kit::Error> Controller::to_value() const {
  auto full = pid.to_value();
  if (!full) return full;
  return kit::Value(kit::Object{{"name", kit::Value(name)},
                                {"input", kit::to_value(input)},
                                {"output", kit::to_value(output)},
                                {"pid", std::move(*full)}});
}

namespace {

template <class Range>
std::expected<kit::Value, kit::Error> write_controllers(const Range& controllers) {
  kit::Object o;
  for (const auto& [id, c] : controllers) {
    // The first controller that fails to convert ends the listing with its error; no partial
    // object is returned.
    auto v = c.to_value();
    if (!v) return v;
    o.emplace_back(std::to_string(id), std::move(*v));
  }
  return kit::Value(std::move(o));
}

}  // namespace

std::expected<kit::Value, kit::Error> CreatedPidControllersMessage::to_value() const {
  auto list = write_controllers(controllers);
  if (!list) return list;
  return kit::Value(kit::Object{{"controllers", std::move(*list)}});
}

std::expected<kit::Value, kit::Error> PidControllerList::to_live() const {
  // Copies out under the lock; the wall clock is read with no lock held.
  std::vector<std::pair<ControllerId, controller::CompactPid>> live;
  map_.for_each([&](ControllerId id, const Controller& c) { live.emplace_back(id, controller::CompactPid::from(c.pid)); });
  kit::Object o;
  for (const auto& [id, compact] : live) {
    auto v = compact.to_value();
    if (!v) return v;
    o.emplace_back(std::to_string(id), std::move(*v));
  }
  return kit::Value(std::move(o));
}

std::expected<kit::Value, kit::Error> PidControllerList::to_value() const {
  std::map<ControllerId, Controller> copy;
  map_.for_each([&](ControllerId id, const Controller& c) { copy.emplace(id, c); });
  return write_controllers(copy);
}

std::optional<ControllerId> PidControllerList::get_by_name(const std::string& name) const {
  std::optional<ControllerId> found;
  map_.for_each([&](ControllerId id, const Controller& c) {
    // Keeps the first match visited; later controllers of the same name do not replace it.
    if (!found && c.name == name) found = id;
  });
  return found;
}

void PidControllerList::disable_all() const {
  map_.for_each_mut([](ControllerId, Controller& c) { c.pid.enabled = false; });
}

namespace {

std::expected<device::AccessorData, common::error::Error> accessor(const device::DeviceList& devices,
                                                                    const messages::CreateAccessorData& data,
                                                                    const char* missing) {
  auto guard = devices.get(data.device_id);  // released on return, before the list is touched
  if (!guard) return std::unexpected(common::error::Error::custom(missing));
  return device::AccessorData::new_from_data_and_device(data, *guard);
}

}  // namespace

std::expected<std::map<ControllerId, Controller>, common::error::Error> PidControllerList::insert_from_create_message(
    const device::DeviceList& devices, messages::CreatePidControllersMessage message) const {
  // Elements are handled one at a time with no rollback: if a later one fails, the controllers
  // already created stay in the map, as do the removals made for their names.
  std::vector<ControllerId> created;
  for (auto& element : message.controllers) {
    auto input = accessor(devices, element.input, "missing input device");
    if (!input) return std::unexpected(std::move(input.error()));
    auto output = accessor(devices, element.output, "missing output device");
    if (!output) return std::unexpected(std::move(output.error()));
    controller::Pid pid;
    pid.update_from_create_data(std::move(element.pid));

    // Choosing the id, removing the namesake and storing happen under one exclusive hold, so two
    // callers cannot pick the same id.
    const auto id = map_.with_exclusive([&](std::map<ControllerId, Controller>& map) -> std::optional<ControllerId> {
      ControllerId chosen = 0;
      // Walks the sorted keys while they match the count, which yields the lowest free id: with 0,
      // 1 and 3 in use, the walk stops at 3 with 2 chosen.
      for (auto it = map.begin(); it != map.end() && it->first == chosen; ++it) {
        // Checked before the increment, so a full map is reported instead of the id running past
        // the last one.
        if (chosen == kLastControllerId) return std::nullopt;
        ++chosen;
      }
      std::string name = element.name ? *element.name : "pid_controller_" + std::to_string(chosen);
      // The old controller of that name still held its id when `chosen` was picked, so
      // the new one never takes the old one's id.
      std::erase_if(map, [&](const auto& entry) { return entry.second.name == name; });
      map.emplace(chosen, Controller{std::move(name), std::move(pid), *input, *output});
      return chosen;
    });
    if (!id) return std::unexpected(common::error::Error::custom("PID controller list full"));
    created.push_back(*id);
  }
  std::map<ControllerId, Controller> result;
  // Ids are looked up again because a later element may have replaced an earlier one. Two elements
  // named "a" on an empty map create 0, then 1 while erasing 0, so only 1 is returned.
  for (ControllerId id : created)
    if (auto c = map_.get(id)) result.emplace(id, **c);
  return result;
}

std::map<ControllerId, Controller> PidControllerList::update_from_create_message(
    messages::UpdatePidControllersMessage message) const {
  std::map<ControllerId, Controller> result;
  for (auto& element : message.controllers) {
    auto c = map_.get_mut(element.id);
    // An unknown id is skipped without an error; the caller sees it by its absence from the
    // result.
    if (!c) continue;
    (*c)->pid.update_from_create_data(std::move(element.pid));
    // If the message names an id twice, the result keeps the state after the second update.
    result.insert_or_assign(element.id, **c);
  }
  return result;
}

std::optional<std::vector<ControllerId>> PidControllerList::remove_from_delete_message(
    messages::DeleteControllersMessage message) const {
  // A true "all" takes precedence over any ids given.
  if (message.all.value_or(false)) return map_.clear();
  // Nullopt means the message asked for nothing, unlike an empty vector, which means none of the
  // given ids was removed.
  if (!message.ids) return std::nullopt;
  std::vector<ControllerId> removed;
  for (ControllerId id : *message.ids)
    if (map_.erase(id)) removed.push_back(id);
  return removed;
}

}  // namespace kt_types::pid
