/*
 * Builds mass flow meters, answers live readings in a requested unit and reads the meter's
 * configuration. Channels are set up from one template of defaults, and only a simulated meter is
 * given a starting value. Readings are held in one unit and converted each time they are asked
 * for.
 */
#include "kt_devices/mass_flow.hpp"

#include <array>
#include <memory>
#include "model_entries.hpp"

namespace kt_devices::mass_flow::meter {

namespace dev = kt_types::device;
using common::interface::Interface;

Inner::Defaults MassFlowMeter::new_channel() {
  Inner::Defaults d;
  d.recorded.ml_min = sensor::recordable();
  d.emulated.signal = sensor::signal(0.01f, -100.0f, 100.0f);
  return d;
}

MassFlowMeter MassFlowMeter::make(std::size_t channels, Interface interface) {
  MassFlowMeter m;
  m.inner = Inner::with_channels(common::device::DeviceBase::from_kind(kKind), channels, new_channel());
  // On another interface the live values stay as with_channels left them.
  if (interface == Interface::Sim)
    for (auto& l : m.inner.live) l.ml_min = kStart;
  return m;
}

dev::DeviceObj MassFlowMeter::create(const kt_events::events::AddDeviceMessage& m) {
  return dev::DeviceObj(std::make_unique<MassFlowMeter>(make(m.mapping.size, m.interface)));
}

std::optional<double> MassFlowMeter::get_live(const dev::Accessor& accessor, std::size_t channel) const {
  if (accessor.variant != dev::AccessorVariant::MassFlow) return std::nullopt;
  auto v = live_value(channel);
  if (!v) return std::nullopt;
  const float f = static_cast<float>(*v);
  // An accessor without units is read as code 0, the stored value itself. A stored 500 gives 30000
  // for code 1, 0.5 for code 2 and 30 for code 3; a higher code gives nothing.
  switch (accessor.units.value_or(0)) {
    case 0: return static_cast<double>(f);
    case 1: return static_cast<double>(f * 60.0f);
    case 2: return static_cast<double>(f / 1000.0f);
    case 3: return static_cast<double>(f * 60.0f / 1000.0f);
    default: return std::nullopt;
  }
}

}  // namespace kt_devices::mass_flow::meter

namespace kit {

// The configuration argument is not written to: the name is only checked, since there is a single
// variant. A value that is not a string and an unknown name fail with different errors.
Status Codec<kt_devices::mass_flow::meter::Config>::read(const Value& v, kt_devices::mass_flow::meter::Config&) {
  static constexpr std::array<std::string_view, 1> kNames{"Sim"};
  if (!v.is_string()) return std::unexpected(invalid_type(v, "variant identifier"));
  if (v.as_string() != "Sim") return std::unexpected(unknown_variant(v.as_string(), kNames.data(), kNames.size()));
  return {};
}

}  // namespace kit

kt_types::device::ModelEntry kt_devices::detail::mass_flow_meter_entry() {
  return kt_types::device::model_entry<kt_devices::mass_flow::meter::MassFlowMeter>();
}
