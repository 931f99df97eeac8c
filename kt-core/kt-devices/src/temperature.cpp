/*
 * Sets up temperature channels, applies range and icon settings to them, and answers reads of the
 * live value in three units. A channel's range is held twice, in inner.stat as the setting and in
 * inner.emulated as the bounds of its signal, so code that changes one must change the other. A
 * saved record is checked by read_record before make sees it; configure then copies it in and
 * brings the signals into line.
 */
#include "kt_devices/temperature.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "fmt/format.h"
#include "kit/log.hpp"
#include "model_entries.hpp"

namespace kt_devices::temperature {

namespace dev = kt_types::device;
namespace act = common::action;
using common::interface::Interface;

namespace {
std::string range_error(float min, float max) {
  return fmt::format("invalid temperature range: min_temp {} above max_temp {}", min, max);
}
}  // namespace

Inner::Defaults TemperatureProbe::new_channel() {
  Inner::Defaults d;
  d.recorded.celsius = sensor::recordable();
  d.emulated.signal = sensor::signal(0.1f, d.stat.min_temp, d.stat.max_temp);
  return d;
}

TemperatureProbe TemperatureProbe::make(std::size_t channels, Interface interface,
                                        const std::optional<Inner>& record) {
  TemperatureProbe p;
  p.inner = Inner::with_channels(common::device::DeviceBase::from_kind(kKind), channels, new_channel());
  // A record is applied on the simulated interface alone; with another interface it is ignored and
  // the channels keep their defaults.
  if (interface == Interface::Sim) p.configure(record);
  return p;
}

std::optional<Inner> TemperatureProbe::read_record(const kit::Value& json) {
  Inner record;
  if (auto s = kit::read(json, record); !s) {
    kit::log::error("kt_devices", "{}", kit::debug(s.error()));
    return std::nullopt;
  }
  // One bad channel discards the whole record, and create then goes on with default settings.
  // Equal ends pass, so 20 to 20 is accepted.
  for (const auto& st : record.stat) {
    if (st.min_temp > st.max_temp) {
      kit::log::error("kt_devices", "{}", range_error(st.min_temp, st.max_temp));
      return std::nullopt;
    }
  }
  return record;
}

dev::DeviceObj TemperatureProbe::create(const kt_events::events::AddDeviceMessage& m) {
  std::optional<Inner> record;
  if (m.json) record = read_record(*m.json);
  return dev::DeviceObj(std::make_unique<TemperatureProbe>(make(m.mapping.size, m.interface, record)));
}

void TemperatureProbe::configure(const std::optional<Inner>& record) {
  inner.base.interface = Interface::Sim;
  // Surplus entries on either side are left alone: a record of three for two channels drops the
  // third, and a record of one leaves the second channel at its default.
  if (record)
    for (std::size_t i = 0; i < record->stat.size() && i < size(); ++i) inner.stat[i] = record->stat[i];
  restore_signals();
  for (std::size_t i = 0; i < size(); ++i) {
    inner.live[i].celsius = kStart;
    inner.emulated[i].signal.min = inner.stat[i].min_temp;
    inner.emulated[i].signal.max = inner.stat[i].max_temp;
  }
}

// A channel without a stat entry gets the signal of a new channel.
Inner::emulated_type TemperatureProbe::restore_signal(std::size_t channel) const {
  auto e = new_channel().emulated;
  if (channel < inner.stat.size()) {
    // A range stored the wrong way round still bounds the value between its ends.
    e.signal.min = std::min(inner.stat[channel].min_temp, inner.stat[channel].max_temp);
    e.signal.max = std::max(inner.stat[channel].min_temp, inner.stat[channel].max_temp);
  }
  return e;
}

dev::Result<dev::ActionResponse> TemperatureProbe::set_config(const kit::Value& action) {
  auto a = act::to_action<act::TemperatureSetConfig>(action);
  if (!a) return std::unexpected(std::move(a.error()));
  restore_signals();  // the kept channels keep the signals of their ranges
  handle_sim_set_config_action(a->command.base);
  if (a->command.stat) {
    const auto& entries = a->command.stat->commands;
    for (std::size_t i = 0; i < entries.size() && i < size(); ++i) {
      if (!entries[i]) continue;
      const auto& u = *entries[i];
      // Checked before the cast, so that Icon receives nothing above 2.
      if (u.icon && *u.icon > 2) return std::unexpected(common::error::Error::custom(fmt::format("invalid icon: {}", *u.icon)));
      // Works on a copy so that a partial entry is judged against the stored other end: with 10 to
      // 40 stored, a lone min_temp of 50 gives 50 above 40 and is refused.
      Static next = inner.stat[i];
      if (u.icon) next.icon = static_cast<Icon>(*u.icon);
      if (u.min_temp) next.min_temp = *u.min_temp;
      if (u.max_temp) next.max_temp = *u.max_temp;
      // The range bounds the simulation, which needs min not above max: refused, and
      // the channel keeps its settings.
      if (next.min_temp > next.max_temp)
        return std::unexpected(common::error::Error::custom(range_error(next.min_temp, next.max_temp)));
      inner.stat[i] = next;
      inner.emulated[i].signal.min = next.min_temp;
      inner.emulated[i].signal.max = next.max_temp;
    }
  }
  return dev::ActionResponse::publish();
}

std::optional<double> TemperatureProbe::get_live(const dev::Accessor& accessor, std::size_t channel) const {
  if (accessor.variant != dev::AccessorVariant::Temperature) return std::nullopt;
  auto v = live_value(channel);
  if (!v) return std::nullopt;
  const float c = static_cast<float>(*v);
  // Missing units count as 0, the unit the value is stored in. A stored 25 reads as 25 for 0, 77
  // for 1 and 298.15 for 2; other codes give no value.
  switch (accessor.units.value_or(0)) {
    case 0: return static_cast<double>(c);
    case 1: return static_cast<double>(c * 9.0f / 5.0f + 32.0f);
    case 2: return static_cast<double>(c + 273.15f);
    default: return std::nullopt;
  }
}

}  // namespace kt_devices::temperature

kt_types::device::ModelEntry kt_devices::detail::temperature_probe_entry() {
  return kt_types::device::model_entry<kt_devices::temperature::TemperatureProbe>();
}
