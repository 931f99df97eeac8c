/*
 * Implements an optical density probe that is either simulated or real hardware; the configuration
 * decides which path each action and update takes. A simulated probe keeps its readings and
 * signals locally and lets them be edited as parameters. A real one is sent set-config frames, and
 * its replies come back through the update path. Its calibration reply must be handled before a
 * status can give a meaningful OD or McFarland value, because both are computed here from the
 * transmitted count. Recording and live access read the same channel values in both cases.
 */
#include "kt_devices/optical_density/probe.hpp"

#include <cmath>
#include <span>
#include <string>
#include <utility>

#include "common/action/action.hpp"
#include "common/action/payloads.hpp"
#include "common/action/optical_density.hpp"
#include "common/action/set_config.hpp"
#include "common/action/sim_params.hpp"
#include "common/error.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/sensor.hpp"
#include "../model_entries.hpp"

namespace kt_devices::optical_density {

namespace act = common::action;
namespace codes = kt_protocol::command::codes;
namespace dev = kt_types::device;
namespace rec = kt_types::recordable;
namespace sim = common::device::sim;
using common::interface::Interface;
using common::interface::InterfaceMessage;

namespace {

// The channel's value and signal for each of the four quantities, in the order od,
// transmitted, ninety_deg, mcfarland (the order of the accessor's units).
constexpr sensor::Quantity<Live, Emulated> kQuantities[] = {
    {&Live::od, &Emulated::od},
    {&Live::transmitted, &Emulated::transmitted},
    {&Live::ninety_deg, &Emulated::ninety_deg},
    {&Live::mcfarland, &Emulated::mcfarland},
};

// The twelve simulation parameters of a channel: label suffix, key, quantity and which
// part of it.
enum class Part : std::uint8_t { Value, Roc, Noise };
// One row of the parameter table. The quantity is an index into kQuantities, so reordering that
// table changes what every row refers to.
struct ParamSpec {
  std::string_view suffix;
  std::string_view key;
  std::size_t quantity;
  Part part;
};
// The row order is the order in which get_sim_params lists the parameters of a channel. The keys
// must stay distinct, because set_sim_params finds the row by key alone.
constexpr ParamSpec kParams[] = {
    {" OD", "od_value", 0, Part::Value},
    {" OD ROC (1/s)", "od_roc", 0, Part::Roc},
    {" OD noise", "od_noise", 0, Part::Noise},
    {" Tx (counts)", "tx_value", 1, Part::Value},
    {" Tx ROC (counts/s)", "tx_roc", 1, Part::Roc},
    {" Tx noise (counts)", "tx_noise", 1, Part::Noise},
    {" 90° (counts)", "90_value", 2, Part::Value},
    {" 90° ROC (counts/s)", "90_roc", 2, Part::Roc},
    {" 90° noise (counts)", "90_noise", 2, Part::Noise},
    {" McFarland (units)", "mc_value", 3, Part::Value},
    {" McFarland ROC (units/s)", "mc_roc", 3, Part::Roc},
    {" McFarland noise (counts)", "mc_noise", 3, Part::Noise},
};

// A missing value and a NaN or infinity both become null, since JSON has no number for them.
kit::Value number_or_null(std::optional<float> v) {
  if (!v || !std::isfinite(*v)) return kit::Value();
  return kit::Value(static_cast<double>(*v));
}

// Whole numbers are accepted too, so a parameter given as 5 works like 5.0. A string or null gives
// nothing.
std::optional<double> number_of(const kit::Value& v) {
  switch (v.kind()) {
    case kit::Value::Kind::Int: return static_cast<double>(v.as_int());
    case kit::Value::Kind::UInt: return static_cast<double>(v.as_uint());
    case kit::Value::Kind::Float: return v.as_float();
    default: return std::nullopt;
  }
}

}  // namespace

// The defaults given to every channel. get_sim_params also falls back on these signals for a
// channel that has none of its own.
Inner::Defaults OpticalDensityProbe::new_channel() {
  Inner::Defaults d;
  d.recorded.od = sensor::recordable();
  d.recorded.transmitted = sensor::recordable();
  d.recorded.ninety_deg = sensor::recordable();
  d.recorded.mcfarland = sensor::recordable();
  d.emulated.od = sensor::signal(0.0001f, 0.0f, 1.0f);
  d.emulated.transmitted = sensor::signal(0.01f, 0.0f, 120000.0f);
  d.emulated.ninety_deg = sensor::signal(0.01f, 0.0f, 120000.0f);
  d.emulated.mcfarland = sensor::signal(0.001f, 0.0f, 10.0f);
  return d;
}

std::span<const sensor::Quantity<Live, Emulated>> OpticalDensityProbe::quantities() { return kQuantities; }

Live OpticalDensityProbe::sim_start_live() { return Live{0.0f, 120000.0f, 120000.0f, 0.5f}; }

// There are three outcomes: a simulated probe with starting values, a hardware probe with a vendor
// configuration, and a probe left without either.
OpticalDensityProbe::OpticalDensityProbe(std::size_t channels, Interface interface, bool hardware) {
  inner = Inner::with_channels(common::device::DeviceBase::from_kind(kKind), channels, new_channel());
  if (interface == Interface::Sim) {
    for (auto& l : inner.live) l = sim_start_live();
    return;
  }
  // A hardware variant the probe does not speak stays a simulated probe without values.
  if (hardware) return;
  // The interface and the configuration are set together, after both early returns. Every later
  // choice between simulation and hardware asks the configuration, not the interface.
  inner.base.interface = interface;
  inner.config = kit::Case<"Kestrane", kconfig::Config>{
      kconfig::Config::new_kestrane(common::device::KestraneProtocol::V1, channels)};
}

dev::DeviceObj OpticalDensityProbe::create(const kt_events::events::AddDeviceMessage& m) {
  // Any variant other than 0 counts as hardware, which the constructor heeds only when the
  // interface is not Sim.
  return dev::DeviceObj::make<OpticalDensityProbe>(m.mapping.size, m.interface, m.mapping.variant != 0);
}

// ---- actions ---------------------------------------------------------------------------

dev::Result<dev::ActionResponse> OpticalDensityProbe::handle_action(const kit::Value& action, std::uint8_t) {
  // A code outside these three is refused before anything changes.
  auto code = act::accept_code(action, {act::Code::SetConfig, act::Code::SetSimParams, act::Code::UpdateRecord});
  if (!code) return std::unexpected(std::move(code.error()));

  // Recording works the same for both kinds of probe, so it is taken before they part.
  if (*code == act::Code::UpdateRecord) return update_record(action);
  if (!inner.config.is_sim()) return handle_hardware_action(action);

  if (*code == act::Code::SetConfig) {
    auto a = act::to_action<act::SimOpticalDensitySetConfig>(action);
    if (!a) return std::unexpected(std::move(a.error()));
    const std::size_t appended = handle_sim_set_config_action(a->command.base);
    // Only the channels just added get starting values; the others keep their readings. Growing
    // from 2 to 5 channels appends 3, so the loop covers 2, 3 and 4.
    for (std::size_t i = inner.live.size() - appended; i < inner.live.size(); ++i) inner.live[i] = sim_start_live();
    return dev::ActionResponse::publish();
  }
  return sim_params_action(action);
}

dev::Result<dev::ActionResponse> OpticalDensityProbe::handle_hardware_action(const kit::Value& action) {
  // Only the vendor set-config reaches the device; simulation parameters mean nothing
  // to real hardware.
  auto code = act::read_code(action);
  // handle_action has already taken UpdateRecord, so of the codes it accepts SetSimParams is the
  // one refused here.
  if (!code || *code != act::to_u64(act::Code::SetConfig)) return std::unexpected(act::invalid_action(action));
  namespace kset = act::types::optical_density::kestrane::set_config;
  auto a = act::to_action<kset::ActionCommand>(action);
  if (!a) return std::unexpected(std::move(a.error()));
  // Nothing is stored locally at this point. The name and the calibration are taken over from the
  // device's reply in update_hardware.
  return sensor::frame_response(inner.base, kset::to_commands(a->command), a->device_id, codes::kSetConfig);
}

// ---- updates ---------------------------------------------------------------------------

dev::Result<dev::UpdateOutcome> OpticalDensityProbe::update(const InterfaceMessage& message) {
  if (!inner.config.is_sim()) return update_hardware(message);
  return sim_update(message);
}

dev::Result<dev::UpdateOutcome> OpticalDensityProbe::update_hardware(const InterfaceMessage& message) {
  namespace kproto = kt_protocol::command::types::optical_density::kestrane;
  auto frame = sensor::parse_frame(message);
  if (!frame) return std::unexpected(std::move(frame.error()));
  const std::uint16_t command = frame->markers.command;
  dev::UpdateOutcome out;
  // Set before the command is examined, so the caller also learns of a command that has no
  // handling below.
  out.command = command;

  if (command == codes::kSetConfig) {
    auto reply = kt_protocol::command::decode<kproto::set_config::Commands>(*frame);
    if (!reply) return std::unexpected(common::error::Error::protocol(std::move(reply.error())));
    if (reply->name) inner.base.set_name(reply->name->view());
    auto* config = inner.config.kestrane();
    if (!config) return std::unexpected(common::device::error::Error::invalid_config());
    auto& channels = config->data().data;
    if (reply->calibration) {
      // The shorter of the two lists sets the limit: a reply with 3 calibrations for a probe of 2
      // channels fills both and drops the third.
      for (std::size_t c = 0; c < reply->calibration->size() && c < channels.size(); ++c)
        channels[c].points = (*reply->calibration)[c];
    }
    // The curves must be refitted after the points are replaced, or status readings would still
    // use the old calibration. This runs for every channel, even when the reply carried no
    // calibration.
    for (auto& ch : channels) ch.fit_polynomials();
    // A configuration reply asks for the device to be published; a status reply does not.
    out.publish_device = true;
    return out;
  }

  if (command == codes::kStatus) {
    auto status = kt_protocol::command::decode<kt_protocol::command::optical_density::status::Commands>(*frame);
    if (!status) return std::unexpected(common::error::Error::protocol(std::move(status.error())));
    auto* config = inner.config.kestrane();
    for (std::size_t i = 0; i < status->size(); ++i) {
      // One entry more than there are channels is an error. With 2 channels and 3 entries, the
      // first two are processed and the third fails with index 2.
      if (i == inner.live.size()) return std::unexpected(common::device::error::Error::invalid_index(i));
      const auto& entry = (*status)[i];
      auto& live = inner.live[i];
      // The counts are copied as they come, so a missing transmitted count also clears the earlier
      // one.
      live.transmitted = entry.transmitted;
      live.ninety_deg = entry.ninety_deg;
      // Without a transmitted count there is nothing to put into the curves, so OD and McFarland
      // stay as they were.
      if (!entry.transmitted) continue;
      if (!config) return std::unexpected(common::device::error::Error::invalid_config());
      const auto& channels = config->data().data;
      // A channel without calibration data still keeps the counts stored above.
      if (i >= channels.size()) continue;
      // Both values come from the same count, each through its own curve. With coefficients 1, 2
      // and 3, a count of 2 would give 1 + 4 + 12 = 17.
      live.od = channels[i].od_tx_fit.evaluate(*entry.transmitted);
      live.mcfarland = channels[i].mcfarland_tx_fit.evaluate(*entry.transmitted);
    }
    return out;
  }
  // Any other command is no error: the outcome carries its code and the probe stays unchanged.
  return out;
}

// ---- recording, simulation parameters, live access -------------------------------------

std::optional<rec::RecordableStream> OpticalDensityProbe::to_recordable_stream(std::int64_t now_ms) {
  auto stream = rec::build_stream(reuse_stream<kit::Case<"OpticalDensity", rec::optical_density::Stream>>(), std::span(inner.recorded), inner.live.size(),
                                  [&](rec::optical_density::RecordableSet& set, std::size_t i)
                                      -> std::optional<rec::optical_density::StreamEntry> {
                                    const Live& l = inner.live[i];
                                    rec::optical_density::StreamEntry e;
                                    // Each quantity is sampled on its own with the shared time,
                                    // and a missing one leaves its field unset. The entry is
                                    // returned even if all four are missing, so channels keep
                                    // their place in the stream.
                                    if (l.od) e.od = set.od.sample(now_ms, *l.od);
                                    if (l.transmitted) e.transmitted = set.transmitted.sample(now_ms, *l.transmitted);
                                    if (l.ninety_deg) e.ninety_deg = set.ninety_deg.sample(now_ms, *l.ninety_deg);
                                    if (l.mcfarland) e.mcfarland = set.mcfarland.sample(now_ms, *l.mcfarland);
                                    return e;
                                  });
  return rec::RecordableStream(kit::Case<"OpticalDensity", rec::optical_density::Stream>{std::move(stream)});
}

// Lists twelve parameters per channel, channel by channel, so 2 channels give 24 entries. A probe
// that is not simulated has none.
std::optional<kit::Value> OpticalDensityProbe::get_sim_params() const {
  if (!inner.config.is_sim()) return std::nullopt;
  const auto defaults = new_channel().emulated;
  kit::Array list;
  list.reserve(inner.live.size() * std::size(kParams));
  for (std::size_t i = 0; i < inner.live.size(); ++i) {
    // There may be fewer signals than live channels; the check keeps the read within the list.
    const Emulated& emu = i < inner.emulated.size() ? inner.emulated[i] : defaults;
    for (const auto& p : kParams) {
      const auto& q = kQuantities[p.quantity];
      const sim::Signal& s = emu.*q.signal;
      dev::SimParam param;
      param.display = "Probe " + std::to_string(i) + std::string(p.suffix);
      param.key = std::string(p.key);
      param.index = static_cast<std::uint32_t>(i);
      param.dtype = "float";
      // The value is read from the live channel, the other two from its signal. An unset rate or
      // noise shows as 0, while an unset value shows as null.
      switch (p.part) {
        case Part::Value: param.value = number_or_null(inner.live[i].*q.value); break;
        case Part::Roc: param.value = number_or_null(s.roc.value_or(0.0f)); break;
        case Part::Noise: param.value = number_or_null(s.noise.value_or(0.0f)); break;
      }
      list.push_back(kit::to_value(param));
    }
  }
  return kit::Value(std::move(list));
}

std::optional<kit::Value> OpticalDensityProbe::set_sim_params(std::vector<dev::SimParam> params) {
  if (!inner.config.is_sim()) return std::nullopt;
  // This comes before the loop so that the rates and noises written there are the last word.
  restore_signals();
  for (const auto& param : params) {
    // Unusable entries are skipped and the rest still apply. That covers a missing or too high
    // index, an unknown key and a value that is not a number.
    if (!param.index || *param.index >= inner.live.size()) continue;
    const ParamSpec* spec = nullptr;
    for (const auto& p : kParams)
      if (p.key == param.key) spec = &p;
    if (!spec) continue;
    const auto number = number_of(param.value);
    if (!number) continue;
    const float v = static_cast<float>(*number);
    const auto& q = kQuantities[spec->quantity];
    const std::size_t i = *param.index;
    // The reverse of the choice in get_sim_params: a value goes to the live channel, a rate or
    // noise to the signal. For example, tx_roc with index 1 sets the rate of the transmitted
    // signal of the second channel.
    switch (spec->part) {
      case Part::Value: inner.live[i].*q.value = v; break;
      case Part::Roc: (inner.emulated[i].*q.signal).roc = v; break;
      case Part::Noise: (inner.emulated[i].*q.signal).noise = v; break;
    }
  }
  // The result is empty here too, so it does not tell an applied change from a probe that is not
  // simulated.
  return std::nullopt;
}

std::optional<double> OpticalDensityProbe::get_live(const dev::Accessor& accessor, std::size_t channel) const {
  if (accessor.variant != dev::AccessorVariant::OpticalDensity || channel >= inner.live.size()) return std::nullopt;
  // Units are required, since they pick the quantity rather than a scale: 0 is OD and 2 is the 90°
  // count. A missing or higher code gives nothing.
  if (!accessor.units || *accessor.units >= std::size(kQuantities)) return std::nullopt;
  const auto& v = inner.live[channel].*kQuantities[*accessor.units].value;
  if (!v) return std::nullopt;
  return static_cast<double>(*v);
}

}  // namespace kt_devices::optical_density

kt_types::device::ModelEntry kt_devices::detail::optical_density_probe_entry() {
  return kt_types::device::model_entry<kt_devices::optical_density::OpticalDensityProbe>();
}
