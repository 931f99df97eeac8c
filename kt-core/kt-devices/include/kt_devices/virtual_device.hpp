// VirtualDevice: one real device (or a simulated one) that stands for several child
// devices of ordinary kinds, such as a tangential-flow-filtration (TFF) set-up with its
// pumps, pressure transducer, balance and pinch valve. It is not built on DeviceT: it
// has no channels (size 0, live JSON null) and records nothing.
//
// Its children are devices whose virtual_device_id is the parent's id and whose
// interface is Virtual (Sim when the parent is simulated).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/device/base.hpp"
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

  common::device::DeviceBase base_ = common::device::DeviceBase::from_kind(kKind);
  config::Config config;
  std::uint32_t number_devices = 0;  // the children it stands for; set when they are made

  // From an add-device message: the message's interface, `Tff` for hardware variant 0
  // and `None` for any other; the channel count is not used.
  static kt_types::device::DeviceObj create(const kt_events::events::AddDeviceMessage& message);
  static std::expected<kt_types::device::DeviceObj, kit::Error> from_value(const kit::Value& json);

  // The children of a TFF set-up, made from `models` in the order of the node table
  // ("FEED PUMP", "BUFFER PUMP", "PERMEATE PUMP", "PRES XDCRS", "BALANCES", "PINCH
  // VALVE"); a child whose kind has no model is left out. Each child message carries the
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

  // A set-up without children refuses every frame (VirtualDeviceError).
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
struct kit::Codec<kt_devices::virtual_device::config::Config> {
  static kit::Status read(const kit::Value& v, kt_devices::virtual_device::config::Config& out);
  static kit::Value write(const kt_devices::virtual_device::config::Config& c);
  static void debug(std::string& out, const kt_devices::virtual_device::config::Config& c) { kit::debug_enum(out, c); }
};
