// DeviceList: the registry of the devices of one setup (the physical lab has one, every
// user working in simulation has one), mapping a device id (u8) to the device.
//
// Ids: the registry hands out 1 to 254, lowest free first. 0 and 255 are stored only
// when a caller asks for them. A device's DeviceBase.device_id equals its key, except a
// TempDevice's, which keeps 255.
//
// Reserved ids: a device that addresses its children at the ids right after its own (a
// TFF set-up: parent + 1 to parent + 6) holds those ids for as long as it stays under
// its id, whether or not a child is there, so a frame it splits for its children never
// reaches another device. A reserved id is never handed out, never taken by a request
// for an id, and is released when its holder is removed or replaced.
//
// Concurrency. A DeviceList is a handle; copies share one map, which lives as long as
// its last handle (a guard keeps it alive too). Every id has its own reader-writer lock
// (the finest sharding: a writer on one device never blocks readers of another).
// - get() gives a read guard and get_mut() a write guard on one device; the guard holds
//   that device's lock until it is dropped.
// - Choosing the lowest free id and inserting under it is one step with respect to
//   every other addition (an additions lock, always taken before a device lock), so
//   concurrent additions never share an id.
// - No operation holds a guard while it takes another lock of the same registry.
//   Callers must not either: holding a guard while calling an operation of the same
//   registry may deadlock.
// - Whole-registry operations visit the devices in increasing id order, one device
//   lock at a time; no caller relies on the order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/device/user.hpp"
#include "kit/value.hpp"
#include "kt_events/events.hpp"
#include "kt_types/device.hpp"
#include "kt_types/device/device.hpp"
#include "kt_types/device/temp_device.hpp"
#include "kt_types/recipe_status.hpp"

namespace kt_types::device {

using kt_events::events::AddDeviceMessage;

// The lowest id the registry hands out, and the highest.
inline constexpr std::uint8_t kFirstId = 1;
inline constexpr std::uint8_t kLastId = 254;

// A child that a device brings with it when it is added: the child device, its
// add-device message, and the id its model places it at (a model that addresses its
// children at fixed offsets from the parent); without one the child takes the lowest
// free id.
struct ChildDevice {
  DeviceObj device;
  AddDeviceMessage message;
  std::optional<std::uint8_t> place_at;
};

// The creation hooks a registry calls around adding and deleting (implemented by the
// device models' library, which sits above this one).
class LifecycleHooks {
 public:
  virtual ~LifecycleHooks() = default;
  // The children of a device just added (held exclusively while this runs).
  virtual std::vector<ChildDevice> after_add_device(Device& device, const AddDeviceMessage& message) const = 0;
  // Whether the device stands for children of its own (a virtual device): its children
  // are the devices whose virtual_device_id is its id.
  virtual bool has_children(const Device& device) const = 0;
  // How many ids right after its own the device places its children at (see "Reserved
  // ids" above); 0 for a device that places none.
  virtual std::uint8_t placed_children(const Device&) const { return 0; }
};

// Per device id, the per-channel resume choice (see Device::do_eresume_actions).
using ResumeSelections = std::map<std::uint8_t, ResumeSelection>;

class DeviceList {
  struct Inner;

 public:
  // Shared access to one device; holds the device's read lock until dropped. Empty
  // (false) when there was no device under the id.
  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit operator bool() const { return device_ != nullptr; }
    const Device& operator*() const { return *device_; }
    const Device* operator->() const { return device_; }
    const Device& get() const { return *device_; }

   private:
    friend class DeviceList;
    ReadGuard(std::shared_ptr<const Inner> owner, std::shared_lock<std::shared_mutex> lock, const Device* device)
        : owner_(std::move(owner)), lock_(std::move(lock)), device_(device) {}
    std::shared_ptr<const Inner> owner_;  // declared first: released after the lock
    std::shared_lock<std::shared_mutex> lock_;
    const Device* device_ = nullptr;
  };

  // Exclusive access to one device; holds the device's write lock until dropped. Empty
  // (false) when there was no device under the id.
  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit operator bool() const { return device_ != nullptr; }
    Device& operator*() const { return *device_; }
    Device* operator->() const { return device_; }
    Device& get() const { return *device_; }

   private:
    friend class DeviceList;
    WriteGuard(std::shared_ptr<const Inner> owner, std::unique_lock<std::shared_mutex> lock, Device* device)
        : owner_(std::move(owner)), lock_(std::move(lock)), device_(device) {}
    std::shared_ptr<const Inner> owner_;
    std::unique_lock<std::shared_mutex> lock_;
    Device* device_ = nullptr;
  };

  // `new`: an empty registry with one handle.
  DeviceList();
  // `clone`: copying gives another handle on the same map.
  DeviceList(const DeviceList&) = default;
  DeviceList& operator=(const DeviceList&) = default;
  DeviceList clone() const { return *this; }

  // Removes and drops every device (no hooks).
  void clear() const;
  // Stores the device under the id as given; gives the device it replaced.
  std::optional<DeviceObj> insert(std::uint8_t id, DeviceObj device) const;
  // Takes the device out of the map.
  std::optional<DeviceObj> remove(std::uint8_t id) const;
  // `if (auto d = list.get(id)) d->size();`
  ReadGuard get(std::uint8_t id) const;
  WriteGuard get_mut(std::uint8_t id) const;
  bool contains(std::uint8_t id) const;
  std::size_t len() const;

  // The lowest free id 1 to 254, or none. Only a hint when other threads add devices:
  // the add operations choose and insert in one step.
  std::optional<std::uint8_t> get_next_available_id() const;

  // Reserves an id for a board whose device does not exist yet: a TempDevice (base id
  // 255, owned by `owner`) under the requested id when it is 1 to 254 and free, else
  // under the lowest free id. No free id: AdditionError ("Addition Error").
  Result<std::uint8_t> add_temp_device(common::user::UserId owner, std::optional<std::uint8_t> requested) const;
  // Releases a reservation: removes the device under the id only when it is a
  // TempDevice. Used when the step that should have replaced it fails.
  bool release_temp_device(std::uint8_t id) const;

  // Adds a created device: under the message's device id when it has one (taken as
  // given, replacing what is there), else under the lowest free id (none free:
  // AdditionError, the device dropped). The device's assign_id gets the id, the
  // message's user_id, name and virtual_device_id. Gives the id.
  //
  // This is the one way a created device enters the registry, so the hooks are not
  // optional: a device that places children (hooks.placed_children() = n > 0) is added
  // only together with the reservation of the n ids after its own, which must all be at
  // most 254 and free (empty and unreserved, or held by the device it replaces);
  // without a requested id it takes the lowest id that has n such ids after it.
  // Otherwise AdditionError and nothing changes. A requested id reserved for another
  // device's child is refused the same way, for every device.
  Result<std::uint8_t> add_device(const AddDeviceMessage& message, DeviceObj device,
                                  const LifecycleHooks& hooks) const;
  // The device an id is reserved for, if any (a hint, like get_next_available_id()).
  std::optional<std::uint8_t> reserved_for(std::uint8_t id) const;
  // Removes and drops the device; an absent id is success too.
  Result<void> delete_device(std::uint8_t id) const;

  // Adds the children the hooks give for the device just added under `id` (it is
  // released before they are added). A child placed by its model goes to that id only
  // while the id is reserved for the device (replacing what is there), and is dropped
  // otherwise; the others take the lowest free id; a child for which no id is free is
  // dropped. Each child's assign_id gets its id and its message's user_id, name and
  // virtual_device_id.
  Result<void> after_add_device(std::uint8_t id, const AddDeviceMessage& message, const LifecycleHooks& hooks) const;
  // Before deleting `id`: when the hooks say it has children, removes exactly the
  // devices whose virtual_device_id is `id` (wherever they sit), and no other.
  Result<void> before_delete_device(std::uint8_t id, const LifecycleHooks& hooks) const;

  // The live listing: {"<id>": <into_live of the device>} with the keys sorted as text
  // ("1", "10", "2"), each device read under its own lock in turn.
  kit::Value to_live() const;
  // Appends to_live().dump(), written straight from the devices' live records.
  void dump_live_to(std::string& out) const;
  // The device's get_sim_params, or JSON null when the id is absent or it has none.
  kit::Value get_sim_params(std::uint8_t id) const;
  // Hands the list to the device's set_sim_params (its answer discarded); an absent id
  // drops the list.
  Result<void> update_sim_params(std::uint8_t id, std::vector<SimParam> params) const;
  // estop of every device, each under exclusive access.
  void estop() const;
  // clear_cache of every device, each under exclusive access.
  void clear_cached_state() const;
  // Action "confirm", empty status, no error, one entry per device with something to
  // resume.
  recipe::RecipeStatusPayload get_eresume_messages() const;
  // No selection: nothing, and every device keeps its resume state. Otherwise every
  // device's do_eresume_actions with its selection (none when its id is not in it),
  // then its clear_cache; the actions in visiting order.
  std::vector<kit::Value> execute_eresume(const std::optional<ResumeSelections>& selection) const;

  // The registry's JSON: {"<id>": {"device": <device JSON>}}, the ids sorted as text
  // like every JSON value's keys ("1", "10", "2"); each device keeps its own key order
  // ("type" first). An empty registry is "{}".
  kit::Value to_value() const;
  std::string to_json() const;

  // Calls fn(id, const Device&) for every device, under its read lock.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (unsigned id = 0; id <= 255; ++id)
      if (auto g = get(static_cast<std::uint8_t>(id))) fn(static_cast<std::uint8_t>(id), *g);
  }
  // Calls fn(id, Device&) for every device, under its write lock.
  template <class Fn>
  void for_each_mut(Fn&& fn) const {
    for (unsigned id = 0; id <= 255; ++id)
      if (auto g = get_mut(static_cast<std::uint8_t>(id))) fn(static_cast<std::uint8_t>(id), *g);
  }

  // Two handles on the same map.
  friend bool operator==(const DeviceList& a, const DeviceList& b) { return a.inner_ == b.inner_; }

 private:
  // Lowest free and unreserved id 1..254; the caller holds the additions lock.
  std::optional<std::uint8_t> lowest_free() const;
  // With the additions lock held: whether `id` may be stored under by a device that
  // reserves the `n` ids after it, and with n > 0 whether those are all free for it.
  bool fits(std::uint8_t id, std::uint8_t n) const;
  // The lowest id 1..254 that fits() n reserved ids after it; the additions lock held.
  std::optional<std::uint8_t> lowest_fitting(std::uint8_t n) const;
  // Stores under `id` (replacing what is there) and releases the ids that the replaced
  // device held; the caller holds the additions lock.
  std::optional<DeviceObj> store(std::uint8_t id, std::unique_ptr<Device> device) const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace kt_types::device
