// A setup's PID controllers: named controllers that tie an input device channel to an
// output device channel through a Pid, keyed by a 16-bit id (0 to 65534; 65535 is never
// given out), with the operations behind the create, update and delete requests.
//
// Locking: the list's own lock (LockedMap) is the only one. A create builds both
// accessors first, each under the device's read lock, released before the list is
// touched; choosing the id, removing a controller of the same name and inserting are
// then one exclusive section, so concurrent creates never share an id or a name. The
// PID tick walks the list with `for_each_mut` and may read devices under it: the order
// is always controller list before device list.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "kit/error.hpp"
#include "kit/value.hpp"
#include "kt_types/device/accessor.hpp"
#include "kt_types/locked_map.hpp"
#include "kt_types/pid/controller.hpp"
#include "kt_types/pid/messages.hpp"

namespace kt_types::device {
class DeviceList;
}

namespace kt_types::pid {

using ControllerId = std::uint16_t;
inline constexpr ControllerId kLastControllerId = 65534;

// One named controller. Full JSON {"name", "input", "output", "pid"}.
struct Controller {
  std::string name;
  controller::Pid pid;
  device::AccessorData input;
  device::AccessorData output;

  friend bool operator==(const Controller&, const Controller&) = default;
  // Fails only for an instant before the epoch ("invalid system time").
  std::expected<kit::Value, kit::Error> to_value() const;
};

// The reply of a create or an update: {"controllers": {"<id>": <full Controller>}}.
struct CreatedPidControllersMessage {
  std::map<ControllerId, Controller> controllers;
  std::expected<kit::Value, kit::Error> to_value() const;
};

class PidControllerList {
 public:
  // {"<id>": <CompactPid live form>}.
  std::expected<kit::Value, kit::Error> to_live() const;
  // {"<id>": <full Controller form>}.
  std::expected<kit::Value, kit::Error> to_value() const;

  // The id of a controller with exactly this name.
  std::optional<ControllerId> get_by_name(const std::string& name) const;
  // Every controller's `enabled` becomes false; nothing else changes.
  void disable_all() const;

  // Creates the controllers in message order. Per element: the input device
  // ("missing input device"), the output device ("missing output device"), both
  // accessors (their errors pass through), a new Pid with the element's data, then in
  // one step the lowest free id ("PID controller list full"), the name, the removal of
  // a controller of that name and the insertion. The first failing element ends the
  // call; earlier elements stay created. The result holds the created controllers that
  // are still in the list.
  std::expected<std::map<ControllerId, Controller>, common::error::Error> insert_from_create_message(
      const device::DeviceList& devices, messages::CreatePidControllersMessage message) const;
  // Applies each element's data to the controller under its id; unknown ids are
  // skipped. The result holds copies of the changed controllers.
  std::map<ControllerId, Controller> update_from_create_message(messages::UpdatePidControllersMessage message) const;
  // `all`: removes everything and gives all the ids; else the listed ids that were
  // actually removed, in order; neither: none.
  std::optional<std::vector<ControllerId>> remove_from_delete_message(messages::DeleteControllersMessage message) const;

  // Stores a controller under an id as given, replacing any there (restoring a list).
  void insert(ControllerId id, Controller controller) const { map_.insert(id, std::move(controller)); }
  std::optional<LockedMap<ControllerId, Controller>::Ref> get(ControllerId id) const { return map_.get(id); }
  std::optional<LockedMap<ControllerId, Controller>::MutRef> get_mut(ControllerId id) const { return map_.get_mut(id); }
  std::size_t size() const { return map_.size(); }
  // The PID tick's walk: fn(id, Controller&) under the list's exclusive lock.
  template <class Fn>
  void for_each_mut(Fn&& fn) const {
    map_.for_each_mut(fn);
  }

 private:
  LockedMap<ControllerId, Controller> map_;
};

}  // namespace kt_types::pid
