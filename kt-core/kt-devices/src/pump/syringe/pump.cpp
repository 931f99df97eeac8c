/*
 * Builds syringe pumps with their vendor config and holds the conversion tables that turn raw
 * device numbers into the pump's own units. Construction picks the config first and then sizes the
 * channel state from one channel count. The update code relies on the helpers here: the simulation
 * asks for the syringe volume and the tick state, the board reader for the vendor entries and the
 * steps of a full stroke. Recording samples the live channels together with their recorded sets.
 */
#include "kt_devices/pump/syringe/pump.hpp"

#include <memory>
#include <span>
#include "../../model_entries.hpp"

namespace kt_devices::pump::syringe {

namespace rec = kt_types::recordable;
using common::interface::Interface;

namespace {
using TriCase = kit::Case<"TriContinent", VendorConfig>;
}  // namespace

Config Config::new_tricontinent(common::device::KestraneProtocol protocol, std::size_t n) {
  TriContinentConfigT vendor;
  vendor.protocol = protocol;
  vendor.data.assign(n, TriContinentConfig{});
  return TriCase{VendorConfig(kit::Case<"TriContinent", TriContinentConfigT>{std::move(vendor)})};
}

// Null when the config holds another case than TriContinent, so callers test the pointer before
// indexing a channel.
std::vector<TriContinentConfig>* Config::board() {
  auto* c = std::get_if<TriCase>(&as_variant());
  return c ? &c->value.channels() : nullptr;
}
const std::vector<TriContinentConfig>* Config::board() const {
  const auto* c = get_if<TriCase>();
  return c ? &c->value.channels() : nullptr;
}

// The defaults handed to with_channels for the pump's channels: the record flag is false, and
// every field of the set is of the on-change kind.
Inner::Defaults Pump::new_channel() {
  Inner::Defaults d;
  rec::set_record(d.recorded, false);
  kit::for_each_field<rec::pump::syringe::RecordableSet>(
      [&](const auto& f, auto) { f.get(d.recorded).kind = rec::RecordableType::on_change(); });
  return d;
}

Pump::Pump(std::size_t channels, Interface interface, bool variant) {
  auto base = common::device::DeviceBase::from_kind(kKind);
  base.interface = interface;
  Config config;
  // A simulated pump, or one added with a nonzero mapping.variant, keeps the default Config; any
  // other gets one TriContinent entry per channel.
  if (interface != Interface::Sim && !variant)
    config = Config::new_tricontinent(common::device::KestraneProtocol::V1, channels);
  inner = Inner::with_channels(std::move(base), channels, new_channel(), std::move(config));
}

dev::DeviceObj Pump::create(const kt_events::events::AddDeviceMessage& m) {
  return dev::DeviceObj(std::make_unique<Pump>(m.mapping.size, m.interface, m.mapping.variant != 0));
}

// The tick loop indexes emulated by live channel, so the two lengths must agree before it runs.
void Pump::ensure_emulated() {
  if (inner.emulated.size() != inner.live.size()) inner.emulated.resize(inner.live.size());
}

// A channel without a static entry gets the volume of a default Static, so the lookup never reads
// past the list.
float Pump::syringe_volume_ul(std::size_t k) const {
  return k < inner.stat.size() ? inner.stat[k].syringe_volume_ul : Static{}.syringe_volume_ul;
}

std::optional<rec::RecordableStream> Pump::to_recordable_stream(std::int64_t now) {
  auto& in = inner;
  auto stream = rec::build_stream(reuse_stream<kit::Case<"SyringePump", rec::pump::syringe::Stream>>(), std::span(in.recorded), in.live.size(),
                                  [&](rec::pump::syringe::RecordableSet& set, std::size_t i)
                                      -> std::optional<rec::pump::syringe::StreamEntry> {
                                    const Live& l = in.live[i];
                                    // The braces fill the sample by position, so their order must
                                    // stay that of the fields they initialise.
                                    return rec::pump::syringe::sample(
                                        set, now,
                                        {l.status, l.mode, l.ul_min, l.finite_value, l.finite_ul_target,
                                         l.finite_ul_infused, l.finite_ul_withdrawn, l.position, l.valve_position,
                                         l.plunger_mode});
                                  });
  return rec::RecordableStream(kit::Case<"SyringePump", rec::pump::syringe::Stream>{std::move(stream)});
}

// Steps of a full plunger stroke, the divisor that turns a reported step count into a position.
// Plunger modes 1 and 2 count eight times finer: series 0 has 6000 steps normally and 48000 in
// those modes. No branch returns zero, so dividing by the result is defined.
std::uint32_t full_stroke_steps(std::uint8_t pump_series, std::uint8_t plunger_mode) noexcept {
  const bool fine = plunger_mode == 1 || plunger_mode == 2;
  switch (pump_series) {
    case 0: return fine ? 48000 : 6000;
    case 1: return fine ? 384000 : 48000;
    case 3: return fine ? 192000 : 24000;
    default: return fine ? 24000 : 3000;  // 2, and 4 or more
  }
}

// Code 3 combines the other two factors: a rate of 6 becomes 6 * 1000 / 60 = 100 uL/min. An
// unknown code gives no value rather than an unconverted rate.
std::optional<float> to_ul_min(std::uint8_t rate_units, float rate) noexcept {
  switch (rate_units) {
    case 0: return rate;
    case 1: return rate / 60.0f;
    case 2: return rate * 1000.0f;
    case 3: return rate * 1000.0f / 60.0f;
    default: return std::nullopt;
  }
}

}  // namespace kt_devices::pump::syringe

kt_types::device::ModelEntry kt_devices::detail::syringe_pump_entry() {
  return kt_types::device::model_entry<kt_devices::pump::syringe::Pump>();
}
