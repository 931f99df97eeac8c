// VirtualDevice: one real device (or a simulated one) that stands for several child
// devices of ordinary kinds, such as a tangential-flow-filtration (TFF) set-up with its
// pumps, pressure transducer, balance and pinch valve. It is not built on DeviceT: it
// has no channels (size 0, live JSON null) and records nothing.
//
// Its children are devices whose virtual_device_id is the parent's id and whose
// interface is Virtual (Sim when the parent is simulated). Child k (1 to 6 for a TFF
// set-up) sits at the parent's id + k: the registry adds a set-up only together with
// the reservation of those ids (placed_children()), so every frame the set-up splits
// for a child reaches that child or no device at all.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/device/base.hpp"
#include "common/device/config.hpp"
#include "common/device/kinds.hpp"
#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kt_events/events.hpp"
#include "kt_types/device/catalog.hpp"
#include "kt_types/device/device.hpp"
#include "kt_types/device/list.hpp"

namespace kt_devices::virtual_device {

namespace config {

// The TFF set-up's configuration: no fields (JSON {}).
struct TffConfig {
  friend bool operator==(const TffConfig&, const TffConfig&) = default;
  static constexpr auto kit_record() { return kit::record("Config"); }
};

// JSON: the text "None" (no children) or {"Tff": {}}.
struct Config : kit::Enum<kit::Case<"None">, kit::Case<"Tff", TffConfig>> {
  using Enum::Enum;
  Config() : Enum(kit::Case<"None">{}) {}
  static constexpr std::string_view tagged_name = "Config";
  static Config tff() { return kit::Case<"Tff", TffConfig>{}; }
  bool is_tff() const { return is<kit::Case<"Tff", TffConfig>>(); }
  friend bool operator==(const Config& a, const Config& b) { return a.as_variant() == b.as_variant(); }
};

}  // namespace config

// JSON: {"type": "virtual_device", "base": {...}, "config": ..., "number_devices": n};
// reading takes "base", "config" and "number_devices", all required.
class VirtualDevice final : public kt_types::device::Device {
 public:
  static constexpr common::device::kinds::Type kKind = common::device::kinds::Type::VirtualDevice;
  // The TFF set-up's children, at the ids right after its own.
  static constexpr std::uint8_t kTffChildren = 6;

  common::device::DeviceBase base_ = common::device::DeviceBase::from_kind(kKind);
  config::Config config;
  std::uint32_t number_devices = 0;  // the children it stands for; set when they are made

  // From an add-device message: the message's interface, `Tff` for hardware variant 0
  // and `None` for any other; the channel count is not used.
  static kt_types::device::DeviceObj create(const kt_events::events::AddDeviceMessage& message);
  static std::expected<kt_types::device::DeviceObj, kit::Error> from_value(const kit::Value& json);

  // How many ids after its own the set-up places its children at: 6 for TFF, else 0.
  std::uint8_t placed_children() const { return config.is_tff() ? kTffChildren : 0; }

  // The children of a TFF set-up, made from `models` in the order of the node table
  // ("FEED PUMP", "BUFFER PUMP", "PERMEATE PUMP", "PRES XDCRS", "BALANCES", "PINCH
  // VALVE"), child k placed at the set-up's id + k (one that would pass 254 is left
  // out, as is a child whose kind has no model). Each child message carries the
  // parent's owner, no requested id, interface Virtual (Sim for a simulated parent), the
  // parent's recording default and the parent's id as virtual_device_id. Sets
  // number_devices to 6. Without `Tff`: nothing.
  std::vector<kt_types::device::ChildDevice> generate_nodes(const kt_events::events::AddDeviceMessage& parent_message,
                                                            const kt_types::device::Catalog& models);

  kit::Value into_live() const override { return kit::Value(); }
  const common::device::DeviceBase& base() const override { return base_; }
  common::device::DeviceBase& base_mut() override { return base_; }
  kit::Value to_value() const override;
  std::string debug() const override;
  // "virtual_device_<id>".
  std::string default_name(std::uint8_t id) const override;

  // An action on child `target` (the set-up's id + k), turned into at most one frame
  // for the real device (virtual_device/kestrane_tff.hpp). A set-up without children
  // refuses every action with InvalidAction and the action written out as JSON.
  kt_types::device::Result<kt_types::device::ActionResponse> handle_action(const kit::Value& action,
                                                                          std::uint8_t target) override;

  // A frame of the real device, split into one frame per child, each addressed to the
  // child's id on the set-up's own interface, for the device service to hand on:
  //   status (6): pumps 1..3 (their status list of one entry) to id + 1..3, the three
  //     pressure channels to id + 4, the three balance channels to id + 5 (an absent
  //     channel as an entry with neither value nor unit), the valve's position (1.0
  //     when absent) to id + 6, all as status frames;
  //   configuration (1): each pump entry present, as a one-channel MasterFlex
  //     configuration frame, to id + k;
  //   any other command: nothing.
  // The outcome carries the handled command. A set-up without children refuses every
  // frame (VirtualDeviceError); a frame or payload that does not decode, and a child
  // frame that does not encode, give the protocol error and no frames. A child id that
  // would pass 254 gets no frame.
  kt_types::device::Result<kt_types::device::UpdateOutcome> update(
      const common::interface::InterfaceMessage& message) override;

  common::device::kinds::Type kind() const override { return kKind; }
  std::size_t size() const override { return 0; }
  std::string_view tag_name() const override { return common::device::kinds::as_str(kKind); }

  static constexpr auto kit_record() {
    return kit::record("VirtualDevice", kit::field("base", &VirtualDevice::base_),
                       kit::field("config", &VirtualDevice::config),
                       kit::field("number_devices", &VirtualDevice::number_devices));
  }
};

}  // namespace kt_devices::virtual_device

template <>
struct kit::Codec<kt_devices::virtual_device::config::Config>
    : common::device::ExternallyTaggedCodec<kt_devices::virtual_device::config::Config> {};
