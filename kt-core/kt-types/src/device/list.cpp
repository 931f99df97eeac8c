#include "kt_types/device/list.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "kit/serde.hpp"

namespace kt_types::device {

namespace {

constexpr unsigned kSlots = 256;

// The ids in the order of their decimal texts ("0", "1", "10", "100", ...): the order
// in which a JSON value keeps an object's keys, so listings are built in that order.
const std::array<std::uint8_t, kSlots>& text_order() {
  static const auto order = [] {
    std::array<std::uint8_t, kSlots> ids{};
    for (unsigned i = 0; i < kSlots; ++i) ids[i] = static_cast<std::uint8_t>(i);
    std::sort(ids.begin(), ids.end(), [](std::uint8_t a, std::uint8_t b) { return std::to_string(a) < std::to_string(b); });
    return ids;
  }();
  return order;
}

}  // namespace

struct DeviceList::Inner {
  struct Slot {
    mutable std::shared_mutex lock;
    std::unique_ptr<Device> device;
  };
  // Taken by every addition for the whole of choosing an id and storing under it, by
  // every removal, and always before a slot lock.
  std::mutex additions;
  std::array<Slot, kSlots> slots;
  // Per id, the device whose child it is reserved for (see list.hpp); guarded by
  // `additions`.
  std::array<std::optional<std::uint8_t>, kSlots> held_by;
};

DeviceList::DeviceList() : inner_(std::make_shared<Inner>()) {}

void DeviceList::clear() const {
  std::lock_guard additions(inner_->additions);
  inner_->held_by.fill(std::nullopt);
  for (auto& slot : inner_->slots) {
    std::unique_ptr<Device> dropped;
    {
      std::unique_lock lock(slot.lock);
      dropped = std::move(slot.device);
    }
  }
}

std::optional<DeviceObj> DeviceList::store(std::uint8_t id, std::unique_ptr<Device> device) const {
  // Whatever was under the id goes, and with it the ids it held for its children.
  for (auto& holder : inner_->held_by)
    if (holder == id) holder.reset();
  auto& slot = inner_->slots[id];
  std::unique_lock lock(slot.lock);
  std::swap(slot.device, device);
  lock.unlock();
  if (!device) return std::nullopt;
  return DeviceObj(std::move(device));
}

std::optional<DeviceObj> DeviceList::insert(std::uint8_t id, DeviceObj device) const {
  std::lock_guard additions(inner_->additions);
  return store(id, std::move(device.device));
}

std::optional<DeviceObj> DeviceList::remove(std::uint8_t id) const {
  std::optional<DeviceObj> removed;
  {
    std::lock_guard additions(inner_->additions);
    removed = store(id, nullptr);
  }
  return removed;  // dropped by the caller, outside every lock
}

DeviceList::ReadGuard DeviceList::get(std::uint8_t id) const {
  const auto& slot = inner_->slots[id];
  std::shared_lock lock(slot.lock);
  if (!slot.device) return {};
  return ReadGuard(inner_, std::move(lock), slot.device.get());
}

DeviceList::WriteGuard DeviceList::get_mut(std::uint8_t id) const {
  auto& slot = inner_->slots[id];
  std::unique_lock lock(slot.lock);
  if (!slot.device) return {};
  return WriteGuard(inner_, std::move(lock), slot.device.get());
}

bool DeviceList::contains(std::uint8_t id) const {
  const auto& slot = inner_->slots[id];
  std::shared_lock lock(slot.lock);
  return slot.device != nullptr;
}

std::size_t DeviceList::len() const {
  std::size_t n = 0;
  for (unsigned id = 0; id < kSlots; ++id) n += contains(static_cast<std::uint8_t>(id)) ? 1 : 0;
  return n;
}

std::optional<std::uint8_t> DeviceList::lowest_free() const { return lowest_fitting(0); }

bool DeviceList::fits(std::uint8_t id, std::uint8_t n) const {
  const auto& held_by = inner_->held_by;
  if (held_by[id]) return false;  // another device's child goes there
  if (n == 0) return true;
  if (unsigned{id} + n > kLastId) return false;
  for (unsigned c = unsigned{id} + 1; c <= unsigned{id} + n; ++c) {
    const auto child = static_cast<std::uint8_t>(c);
    // Ids the device under `id` already holds are the ones it gives up by being replaced.
    if (held_by[child] == id) continue;
    if (held_by[child] || contains(child)) return false;
  }
  return true;
}

std::optional<std::uint8_t> DeviceList::lowest_fitting(std::uint8_t n) const {
  for (unsigned id = kFirstId; id <= kLastId; ++id) {
    const auto i = static_cast<std::uint8_t>(id);
    if (!contains(i) && fits(i, n)) return i;
  }
  return std::nullopt;
}

std::optional<std::uint8_t> DeviceList::get_next_available_id() const {
  std::lock_guard additions(inner_->additions);
  return lowest_free();
}

std::optional<std::uint8_t> DeviceList::reserved_for(std::uint8_t id) const {
  std::lock_guard additions(inner_->additions);
  return inner_->held_by[id];
}

Result<std::uint8_t> DeviceList::add_temp_device(common::user::UserId owner,
                                                 std::optional<std::uint8_t> requested) const {
  auto device = std::make_unique<TempDevice>(TempDevice::for_owner(owner));
  {
    std::lock_guard additions(inner_->additions);
    std::optional<std::uint8_t> id;
    if (requested && *requested >= kFirstId && *requested <= kLastId && !contains(*requested) && fits(*requested, 0))
      id = requested;
    else id = lowest_free();
    if (!id) return std::unexpected(common::device::error::Error::addition_error());
    store(*id, std::move(device));
    return *id;
  }
}

bool DeviceList::release_temp_device(std::uint8_t id) const {
  std::unique_ptr<Device> dropped;
  {
    std::lock_guard additions(inner_->additions);
    auto& slot = inner_->slots[id];
    std::unique_lock lock(slot.lock);
    if (!slot.device || device_cast<TempDevice>(*slot.device) == nullptr) return false;
    dropped = std::move(slot.device);
  }
  return true;
}

Result<std::uint8_t> DeviceList::add_device(const AddDeviceMessage& message, DeviceObj device,
                                            const LifecycleHooks& hooks) const {
  if (!device) return std::unexpected(common::device::error::Error::addition_error());
  const std::uint8_t n = hooks.placed_children(*device);
  std::optional<DeviceObj> replaced;
  std::uint8_t id = 0;
  {
    std::lock_guard additions(inner_->additions);
    if (message.device_id) {
      if (!fits(*message.device_id, n)) return std::unexpected(common::device::error::Error::addition_error());
      id = *message.device_id;
    } else {
      auto free = lowest_fitting(n);
      if (!free) return std::unexpected(common::device::error::Error::addition_error());
      id = *free;
    }
    // The device is not in the map yet: naming it needs no lock.
    device->assign_id(id, message.user_id, message.name ? std::optional<std::string_view>(*message.name) : std::nullopt,
                      message.virtual_device_id);
    replaced = store(id, std::move(device.device));
    for (unsigned c = unsigned{id} + 1; c <= unsigned{id} + n; ++c) inner_->held_by[c] = id;
  }
  return id;  // `replaced` is dropped here, outside every lock
}

Result<void> DeviceList::delete_device(std::uint8_t id) const {
  remove(id);
  return {};
}

Result<void> DeviceList::after_add_device(std::uint8_t id, const AddDeviceMessage& message,
                                          const LifecycleHooks& hooks) const {
  std::vector<ChildDevice> children;
  {
    auto parent = get_mut(id);
    if (!parent) return {};
    children = hooks.after_add_device(parent.get(), message);
  }  // the parent is released before its children are added
  for (auto& child : children) {
    if (!child.device) continue;
    std::optional<DeviceObj> replaced;
    std::lock_guard additions(inner_->additions);
    std::optional<std::uint8_t> at = child.place_at ? child.place_at : lowest_free();
    if (!at) continue;  // no free id: the child is dropped
    // A placed child goes only where its parent holds the id: the parent may have been
    // removed meanwhile, and the id must not land on another device.
    if (child.place_at && inner_->held_by[*at] != id) continue;
    const auto& m = child.message;
    child.device->assign_id(*at, m.user_id, m.name ? std::optional<std::string_view>(*m.name) : std::nullopt,
                            m.virtual_device_id);
    replaced = store(*at, std::move(child.device.device));
  }
  return {};
}

Result<void> DeviceList::before_delete_device(std::uint8_t id, const LifecycleHooks& hooks) const {
  {
    auto parent = get_mut(id);
    if (!parent) return {};
    if (!hooks.has_children(parent.get())) return {};
  }
  // The children are the devices that name this one as their parent, compared as whole
  // ids; wherever they were placed, none is left behind and nothing else is removed.
  for (unsigned child = 0; child < kSlots; ++child) {
    if (child == id) continue;
    const auto cid = static_cast<std::uint8_t>(child);
    std::unique_ptr<Device> dropped;
    auto& slot = inner_->slots[cid];
    std::unique_lock lock(slot.lock);
    if (slot.device && slot.device->base().virtual_device_id == std::optional<std::uint8_t>(id))
      dropped = std::move(slot.device);
    lock.unlock();
  }
  return {};
}

kit::Value DeviceList::to_live() const {
  kit::Object o;
  for (const std::uint8_t id : text_order()) {
    const auto& slot = inner_->slots[id];
    std::shared_lock lock(slot.lock);
    if (slot.device) o.emplace_back(std::to_string(id), slot.device->into_live());
  }
  return kit::Value(std::move(o));
}

void DeviceList::dump_live_to(std::string& out) const {
  out += '{';
  bool first = true;
  for (const std::uint8_t id : text_order()) {
    const auto& slot = inner_->slots[id];
    std::shared_lock lock(slot.lock);
    if (!slot.device) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    kit::append_integer(out, std::uint64_t{id});
    out += "\":";
    slot.device->dump_live_to(out);
  }
  out += '}';
}

kit::Value DeviceList::get_sim_params(std::uint8_t id) const {
  auto device = get(id);
  if (!device) return kit::Value();
  auto params = device->get_sim_params();
  return params ? std::move(*params) : kit::Value();
}

Result<void> DeviceList::update_sim_params(std::uint8_t id, std::vector<SimParam> params) const {
  if (auto device = get_mut(id)) (void)device->set_sim_params(std::move(params));
  return {};
}

void DeviceList::estop() const {
  for_each_mut([](std::uint8_t, Device& d) { d.estop(); });
}

void DeviceList::clear_cached_state() const {
  for_each_mut([](std::uint8_t, Device& d) { d.clear_cache(); });
}

recipe::RecipeStatusPayload DeviceList::get_eresume_messages() const {
  recipe::RecipeStatusPayload payload;
  payload.action = "confirm";
  for_each_mut([&](std::uint8_t, Device& d) {
    if (auto m = d.get_eresume_actions()) payload.messages.push_back(std::move(*m));
  });
  return payload;
}

std::vector<kit::Value> DeviceList::execute_eresume(const std::optional<ResumeSelections>& selection) const {
  std::vector<kit::Value> actions;
  if (!selection) return actions;
  for_each_mut([&](std::uint8_t id, Device& d) {
    std::optional<ResumeSelection> mine;
    if (auto it = selection->find(id); it != selection->end()) mine = it->second;
    for (auto& a : d.do_eresume_actions(std::move(mine))) actions.push_back(std::move(a));
    d.clear_cache();
  });
  return actions;
}

kit::Value DeviceList::to_value() const {
  kit::Object o;
  for (const std::uint8_t id : text_order())
    if (auto d = get(id)) o.emplace_back(std::to_string(id), device_obj_value(*d));
  return kit::Value(std::move(o));
}

std::string DeviceList::to_json() const { return to_value().dump_ordered(); }

}  // namespace kt_types::device
