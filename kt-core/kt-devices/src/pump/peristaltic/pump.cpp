/*
 * Builds peristaltic pumps, reads their channels out as single values or recordable streams, and
 * carries a running pump across an emergency stop. The state shared by these steps is inner.live,
 * one entry per channel, and inner.cached, the copy of it that estop takes. After a stop,
 * get_eresume_actions describes from that copy what each channel could go back to, and
 * do_eresume_actions turns the user's selection into one Start action. Without an earlier estop
 * both have nothing to offer and return empty.
 */
#include "kt_devices/pump/peristaltic/pump.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/action/action.hpp"
#include "../rate_text.hpp"
#include "../../model_entries.hpp"

namespace kt_devices::pump::peristaltic {

namespace rec = kt_types::recordable;
using common::interface::Interface;

Inner::Defaults Pump::new_channel() {
  Inner::Defaults d;
  const auto on_change = rec::RecordableType::on_change();
  d.recorded.ml_done = rec::Recordable<double>(false, on_change);
  d.recorded.ml_min = rec::Recordable<float>(false, on_change);
  d.recorded.status = rec::Recordable<std::uint8_t>(false, on_change);
  d.recorded.mode = rec::Recordable<std::uint8_t>(false, on_change);
  return d;
}

Pump Pump::make(std::uint32_t channels, Interface interface, std::int16_t drive) {
  auto base = common::device::DeviceBase::from_kind(kKind);
  base.interface = interface;
  Config config;
  // A simulated pump ignores the drive number and keeps the default-constructed config. The config
  // also stays at its default for a drive number other than 0 or 1.
  if (interface != Interface::Sim) {
    if (drive == 0) config = kit::Case<"Kestrane", types::kestrane::config::Config>{
                        types::kestrane::config::Config::new_stepper_motor(channels)};
    else if (drive == 1) config = kit::Case<"MasterFlex", types::masterflex::config::Config>{
                             types::masterflex::config::Config::new_mixed_signal(channels)};
  }
  Pump p;
  p.inner = Inner::with_channels(std::move(base), channels, new_channel(), std::move(config));
  return p;
}

dev::DeviceObj Pump::create(const kt_events::events::AddDeviceMessage& message) {
  const auto v = message.mapping.variant;
  // Folds the message's variant into the three drive numbers make understands: 0 and 1 pass
  // through and anything else, say 7, becomes 2, for which make picks no drive config.
  const std::int16_t drive = v == 0 ? 0 : v == 1 ? 1 : 2;
  return dev::DeviceObj(std::make_unique<Pump>(make(message.mapping.size, message.interface, drive)));
}

// Direction is the raw status byte and needs no units. A rate asked for without units, or with a
// unit code outside the switch, gives nullopt rather than a number in the wrong unit, as does a
// channel past the end.
std::optional<double> Pump::get_live(const dev::Accessor& accessor, std::size_t channel) const {
  if (channel >= inner.live.size()) return std::nullopt;
  const auto& live = inner.live[channel];
  if (accessor.variant == dev::AccessorVariant::PumpDirection) return static_cast<double>(live.status);
  if (accessor.variant != dev::AccessorVariant::PumpRate || !accessor.units) return std::nullopt;
  const double ml_min = live.ml_min;
  switch (*accessor.units) {
    case 1: return ml_min * 1000.0;
    case 2: return ml_min * 16.6667;
    case 3: return ml_min;
    case 4: return ml_min / 60.0;
    default: return std::nullopt;
  }
}

std::optional<rec::RecordableStream> Pump::to_recordable_stream(std::int64_t now_ms) {
  auto stream = rec::build_stream(reuse_stream<kit::Case<"PeristalticPump", rec::pump::peristaltic::Stream>>(), 
      std::span(inner.recorded), inner.live.size(),
      [&](rec::pump::peristaltic::RecordableSet& set, std::size_t i) -> std::optional<rec::pump::peristaltic::StreamEntry> {
        const auto& l = inner.live[i];
        // The braces are filled by position, so ml_done, ml_min, status and mode have to stay in
        // the order sample expects.
        return rec::pump::peristaltic::sample(set, now_ms, {l.ml_done, l.ml_min, l.status, l.mode});
      });
  return rec::RecordableStream(kit::Case<"PeristalticPump", rec::pump::peristaltic::Stream>{std::move(stream)});
}

// ---- emergency stop and resume ---------------------------------------------------------

void Pump::estop() {
  // Only the first stop takes the copy. A second stop before the resume would otherwise save
  // simulated channels that are already zeroed below, and the rates to go back to would be lost.
  if (!inner.cached) inner.cached = inner.live;
  // The Lab's pumps are stopped by their boards, which then report their state; a
  // user's simulated pumps stop here.
  if (inner.base.user_id.is_lab()) return;
  // Mode, ml_done and ml_target are left alone; clearing the rate and status is what halts the
  // channel.
  for (auto& l : inner.live) {
    l.ml_min = 0.0f;
    l.status = 0;
  }
}

namespace {

std::string status_text(std::uint8_t status) {
  return std::string(kt_protocol::device::pump::peristaltic::to_string(
      static_cast<kt_protocol::device::pump::peristaltic::Status>(status)));
}

}  // namespace

// Messages and actions grow in step, one entry per live channel, so index i means the same channel
// in both. An action of 1 marks a channel that can be resumed, 0 one that cannot.
std::optional<kt_types::recipe::RecipeStatusPayloadMessage> Pump::get_eresume_actions() const {
  if (!inner.cached) return std::nullopt;
  const auto& snapshot = *inner.cached;
  kt_types::recipe::RecipeStatusPayloadMessage m;
  m.device_id = inner.base.device_id;
  m.name = inner.base.name_string();
  for (std::size_t i = 0; i < inner.live.size(); ++i) {
    std::string text = "Pump " + std::to_string(i) + ": ";
    // Channels added after the stop have no snapshot entry: nothing to resume.
    const Live* l = i < snapshot.size() ? &snapshot[i] : nullptr;
    // Mode 1 is a finite run and mode 0 a continuous one; a channel that was idle at the stop, or
    // in another mode, gets "No action."
    if (l != nullptr && l->running() && (l->mode == 0 || l->mode == 1)) {
      text += "Resume ";
      text += l->mode == 1 ? "finite" : "continuous";
      text += " " + status_text(l->status) + " operation at " + rate_text(l->ml_min) + " mL/min";
      if (l->mode == 1) {
        char volume[64];
        // Shows what is left of the run, not its full target: with ml_target 10 and ml_done 3.5
        // the text ends in "for 6.5000 mL."
        std::snprintf(volume, sizeof volume, "%.4f", l->ml_target - l->ml_done);
        text += " for ";
        text += volume;
        text += " mL";
      }
      text += ".";
      m.messages.push_back(std::move(text));
      m.actions.push_back(1);
    } else {
      m.messages.push_back(text + "No action.");
      m.actions.push_back(0);
    }
  }
  return m;
}

std::vector<kit::Value> Pump::do_eresume_actions(std::optional<dev::ResumeSelection> selection) {
  if (!inner.cached || !selection) return {};
  const auto& snapshot = *inner.cached;
  auto command = common::action::pump::start::ActionCommand::make(inner.live.size());
  // The snapshot, the selection and the live channels can differ in length, so the loop stops at
  // the shortest and none of them is indexed past its end.
  const std::size_t n = std::min({snapshot.size(), selection->size(), inner.live.size()});
  for (std::size_t i = 0; i < n; ++i) {
    if (!(*selection)[i]) continue;
    const auto& l = snapshot[i];
    const auto ml_min_units = static_cast<std::uint8_t>(RateUnits::MlMin);
    if (l.mode == 0) {
      // The saved rate is already in mL/min, so the unit is fixed, and the saved status gives the
      // direction. A continuous run carries no finite value or units.
      command.set(i, {0, l.status, ml_min_units, l.ml_min, std::nullopt, std::nullopt});
    } else if (l.mode == 1) {
      // Only the remaining volume is requested: a run stopped at 3.5 of 10 mL starts again for 6.5
      // mL. Sending the old target would pump the first part twice.
      command.set(i, {1, l.status, ml_min_units, l.ml_min, static_cast<float>(l.ml_target - l.ml_done),
                      static_cast<std::uint8_t>(FiniteUnits::Ml)});
    }
  }
  std::vector<kit::Value> out;
  // One Start action covers the whole pump; channels that were not selected have no entry set in
  // it.
  out.push_back(
      common::action::Action(inner.base.device_id, common::action::Code::Start, std::move(command)).to_value());
  return out;
}

}  // namespace kt_devices::pump::peristaltic

kt_types::device::ModelEntry kt_devices::detail::peristaltic_pump_entry() {
  return kt_types::device::model_entry<kt_devices::pump::peristaltic::Pump>();
}
