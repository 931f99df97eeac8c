#include "kt_devices/balance.hpp"

#include <memory>
#include <string>

#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/sensor.hpp"

namespace kt_devices::balance {

namespace dev = kt_types::device;
namespace act = common::action;
namespace codes = kt_protocol::command::codes;
namespace status = kt_protocol::command::balance::status;
using common::interface::Interface;

Inner::Defaults Balance::new_channel() {
  Inner::Defaults d;
  d.recorded.grams = sensor::recordable();
  d.emulated.signal = sensor::signal(0.1f, -8000.0f, 8000.0f);
  return d;
}

Balance Balance::make(std::size_t channels, Interface interface, bool variant) {
  Balance b;
  b.inner = Inner::with_channels(common::device::DeviceBase::from_kind(kKind), channels, new_channel());
  if (interface == Interface::Sim) {
    for (auto& l : b.inner.live) l.grams = kStart;
  } else if (!variant) {
    b.inner.base.interface = interface;
    common::device::ConfigT<std::vector<types::ohaus::config::OhausConfig>> c;
    c.data.resize(channels);
    b.inner.config = kit::Case<"Ohaus", types::ohaus::config::Config>{
        types::ohaus::config::Config(kit::Case<"Ohaus", decltype(c)>{std::move(c)})};
  }
  return b;
}

dev::DeviceObj Balance::create(const kt_events::events::AddDeviceMessage& m) {
  return dev::DeviceObj(std::make_unique<Balance>(make(m.mapping.size, m.interface, m.mapping.variant != 0)));
}

dev::Result<dev::ActionResponse> Balance::handle_action(const kit::Value& action, std::uint8_t) {
  auto code = act::accept_code(action, {act::Code::SetConfig, act::Code::SetSimParams, act::Code::UpdateRecord,
                                        act::Code::Tare, act::Code::Zero});
  if (!code) return std::unexpected(std::move(code.error()));
  switch (*code) {
    case act::Code::UpdateRecord: return update_record(action);
    case act::Code::SetConfig:
      if (!simulated()) return sensor::vendor_set_config(inner.base, action);
      // A simulated balance's new channels read 0.0 at once.
      if (auto s = sim_set_config(action, kStart); !s) return std::unexpected(std::move(s.error()));
      return dev::ActionResponse::publish();
    case act::Code::SetSimParams:
      if (!simulated()) return std::unexpected(act::invalid_action(action));
      return sim_params_action(action);
    default: {
      auto a = act::to_action<act::balance::tare::ActionCommand>(action);
      if (!a) return std::unexpected(std::move(a.error()));
      if (!simulated()) {
        auto list = a->command.to_commands();
        list.truncate(size());
        return sensor::frame_response(inner.base, list, a->device_id,
                                      *code == act::Code::Tare ? codes::kTare : codes::kZero);
      }
      const auto& entries = a->command.commands.commands;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i >= size()) return std::unexpected(common::device::error::Error::invalid_index(size()));
        if (entries[i] && entries[i]->command.tare == 1) inner.live[i].grams = 0.0f;
      }
      return dev::ActionResponse{};
    }
  }
}

dev::Result<dev::UpdateOutcome> Balance::update(const common::interface::InterfaceMessage& message) {
  if (simulated()) {
    if (const auto* t = message.get_if<kit::Case<"Sim", common::interface::Instant>>()) simulate(t->value);
    return dev::UpdateOutcome{};
  }
  auto frame = sensor::parse_frame(message);
  if (!frame) return std::unexpected(std::move(frame.error()));
  dev::UpdateOutcome out;
  out.command = frame->markers.command;
  if (frame->markers.command == codes::kSetConfig) {
    auto name = sensor::read_config_name(*frame);
    if (!name) return std::unexpected(std::move(name.error()));
    if (*name) inner.base.set_name(**name);
    out.publish_device = true;
  } else if (frame->markers.command == codes::kStatus) {
    auto list = kt_protocol::command::decode<status::Commands>(*frame);
    if (!list) return std::unexpected(common::error::Error::protocol(std::move(list.error())));
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i >= size()) return std::unexpected(common::device::error::Error::invalid_index(size()));
      const auto& e = (*list)[i];
      if (e.value && e.unit) {
        const auto factor = status::grams_per_unit(*e.unit);
        if (!factor)
          return std::unexpected(common::error::ProtocolDeviceError(
              kit::Case<"Balance", std::string>{"UnrecognizedWeightUnits(" + std::to_string(*e.unit) + ")"}));
        inner.live[i].grams = *e.value * *factor;
      } else {
        inner.live[i].grams.reset();
      }
    }
  }
  return out;
}

std::optional<double> Balance::get_live(const dev::Accessor& accessor, std::size_t channel) const {
  if (accessor.variant != dev::AccessorVariant::Balance) return std::nullopt;
  const auto factor = status::grams_per_unit(accessor.units.value_or(0));
  auto v = live_value(channel);
  if (!v || !factor) return std::nullopt;
  return static_cast<double>(static_cast<float>(*v) / *factor);
}

}  // namespace kt_devices::balance
