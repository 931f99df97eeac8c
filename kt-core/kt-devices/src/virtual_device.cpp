/*
 * Represents a set-up of several devices behind one parent, with its children listed in a fixed
 * table. create picks the set-up from the mapping variant, generate_nodes turns the table into
 * child devices numbered after the parent, and handle_action passes a child's action to the
 * set-up's own handler. A device without the TFF config has no children and refuses every action.
 * The table order and the handler's numbering must agree, since both work from the offset to the
 * parent id.
 */
#include "kt_devices/virtual_device.hpp"

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "kt_devices/create.hpp"
#include "kt_devices/virtual_device/kestrane_tff.hpp"
#include "model_entries.hpp"

namespace kt_devices::virtual_device {

namespace {

using common::device::kinds::DeviceMapping;
using common::device::kinds::Type;

struct Node {
  std::string_view name;
  Type kind;
  std::uint32_t channels;
  std::uint16_t variant;
};

// The TFF set-up, in child order (child k sits at offset k from the parent).
constexpr std::array<Node, 6> kTffNodes{{
    {"FEED PUMP", Type::PeristalticPump, 1, 1},
    {"BUFFER PUMP", Type::PeristalticPump, 1, 1},
    {"PERMEATE PUMP", Type::PeristalticPump, 1, 1},
    {"PRES XDCRS", Type::PressureTransducer, 3, 0},
    {"BALANCES", Type::Balance, 3, 0},
    {"PINCH VALVE", Type::PinchValve, 1, 0},
}};

}  // namespace

kt_types::device::DeviceObj VirtualDevice::create(const kt_events::events::AddDeviceMessage& message) {
  auto d = std::make_unique<VirtualDevice>();
  d->base_.interface = message.interface;
  if (message.mapping.variant == 0) d->config = config::Config::tff();
  return kt_types::device::DeviceObj(std::move(d));
}

std::expected<kt_types::device::DeviceObj, kit::Error> VirtualDevice::from_value(const kit::Value& json) {
  auto d = std::make_unique<VirtualDevice>();
  if (auto s = kit::read(json, *d); !s) return std::unexpected(std::move(s.error()));
  return kt_types::device::DeviceObj(std::move(d));
}

// base_.device_id and base_.user_id are read here and create does not set them, so they must be
// filled in before this call.
std::vector<kt_types::device::ChildDevice> VirtualDevice::generate_nodes(
    const kt_events::events::AddDeviceMessage& parent_message, const kt_types::device::Catalog& models) {
  std::vector<kt_types::device::ChildDevice> children;
  if (!config.is_tff()) return children;
  number_devices = static_cast<std::uint32_t>(kTffNodes.size());
  // A simulated parent gets simulated children; under any other interface they become Virtual, not
  // a copy of the parent's.
  const auto child_interface = base_.interface == common::interface::Interface::Sim
                                   ? common::interface::Interface::Sim
                                   : common::interface::Interface::Virtual;
  for (std::size_t k = 1; k <= kTffNodes.size(); ++k) {
    const Node& node = kTffNodes[k - 1];
    // Added as unsigned because a std::uint8_t would wrap: parent 250 and child 6 give 256 here,
    // not 0. Parent 10 numbers its children 11 to 16.
    const unsigned at = unsigned{base_.device_id} + static_cast<unsigned>(k);
    if (at > kt_types::device::kLastId) continue;
    kt_events::events::AddDeviceMessage m;
    m.user_id = base_.user_id;
    m.mapping = DeviceMapping{node.kind, node.channels, node.variant};
    m.name = std::string(node.name);
    m.interface = child_interface;
    m.defaults = parent_message.defaults;
    m.virtual_device_id = base_.device_id;
    // m must be complete before the call and is moved from only afterwards. A child that cannot be
    // created is left out, and its offset stays empty so that the others keep their numbers.
    if (auto child = create_device(m, models))
      children.push_back(
          kt_types::device::ChildDevice{std::move(*child), std::move(m), static_cast<std::uint8_t>(at)});
  }
  return children;
}

kit::Value VirtualDevice::to_value() const {
  kit::Value body = kit::to_value(*this);
  kit::Object o;
  o.reserve(4);
  o.emplace_back("type", kit::Value(tag_name()));
  // The members are moved out of body, which is not used again; the type goes in ahead of them.
  for (auto& m : body.as_object()) o.push_back(std::move(m));
  return kit::Value(std::move(o));
}

std::string VirtualDevice::debug() const { return kit::debug(*this); }

std::string VirtualDevice::default_name(std::uint8_t id) const {
  return std::string(base_.type.view()) + "_" + std::to_string(id);
}

kt_types::device::Result<kt_types::device::ActionResponse> VirtualDevice::handle_action(const kit::Value& action,
                                                                                       std::uint8_t target) {
  if (!config.is_tff())
    return std::unexpected(common::error::Error(common::action::error::Error::invalid_action(action.dump())));
  return types::kestrane_tff::action::handle_action(*this, action, target);
}

}  // namespace kt_devices::virtual_device

kt_types::device::ModelEntry kt_devices::detail::virtual_device_entry() {
  return kt_types::device::model_entry<kt_devices::virtual_device::VirtualDevice>();
}
