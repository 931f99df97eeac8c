#include "kt_devices/ph.hpp"

#include <memory>

#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/sensor.hpp"

namespace kt_devices::ph {

namespace dev = kt_types::device;
namespace act = common::action;
namespace codes = kt_protocol::command::codes;
using common::interface::Interface;

Inner::Defaults PhProbe::new_channel() {
  Inner::Defaults d;
  d.recorded.ph = sensor::recordable();
  d.emulated.signal = sensor::signal(0.01f, 0.0f, 14.0f);
  return d;
}

PhProbe PhProbe::make(std::size_t channels, Interface interface, bool variant) {
  PhProbe p;
  p.inner = Inner::with_channels(common::device::DeviceBase::from_kind(kKind), channels, new_channel());
  if (interface == Interface::Sim) {
    for (auto& l : p.inner.live) l.ph = kStart;
  } else if (!variant) {
    p.inner.base.interface = interface;
    common::device::ConfigT<std::vector<types::kestrane::config::KestraneConfig>> c;
    c.data.resize(channels);
    p.inner.config = kit::Case<"Kestrane", types::kestrane::config::Config>{
        types::kestrane::config::Config(kit::Case<"Kestrane", decltype(c)>{std::move(c)})};
  }
  return p;
}

dev::DeviceObj PhProbe::create(const kt_events::events::AddDeviceMessage& m) {
  return dev::DeviceObj(std::make_unique<PhProbe>(make(m.mapping.size, m.interface, m.mapping.variant != 0)));
}

dev::Result<dev::ActionResponse> PhProbe::handle_action(const kit::Value& action, std::uint8_t) {
  auto code = act::accept_code(action, {act::Code::SetConfig, act::Code::SetSimParams, act::Code::UpdateRecord,
                                        act::Code::SetCalibration});
  if (!code) return std::unexpected(std::move(code.error()));
  switch (*code) {
    case act::Code::UpdateRecord: return update_record(action);
    case act::Code::SetConfig:
      if (!simulated()) return sensor::vendor_set_config(inner.base, action);
      if (auto s = sim_set_config(action); !s) return std::unexpected(std::move(s.error()));
      return dev::ActionResponse::publish();
    case act::Code::SetSimParams:
      if (!simulated()) return std::unexpected(act::invalid_action(action));
      return sim_params_action(action);
    default: {
      auto a = act::to_action<act::ph::set_calibration::ActionCommand>(action);
      if (!a) return std::unexpected(std::move(a.error()));
      if (simulated()) return dev::ActionResponse{};
      auto list = a->command.to_commands();
      list.truncate(size());
      return sensor::frame_response(inner.base, list, a->device_id, codes::kPhSetCalibration);
    }
  }
}

dev::Result<dev::UpdateOutcome> PhProbe::update(const common::interface::InterfaceMessage& message) {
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
    auto status = kt_protocol::command::decode<kt_protocol::command::ph::status::Commands>(*frame);
    if (!status) return std::unexpected(common::error::Error::protocol(std::move(status.error())));
    for (std::size_t i = 0; i < status->size(); ++i) {
      if (i >= size()) return std::unexpected(common::device::error::Error::invalid_index(size()));
      inner.live[i].ph = (*status)[i].ph;
    }
  }
  return out;
}

std::optional<double> PhProbe::get_live(const dev::Accessor& accessor, std::size_t channel) const {
  if (accessor.variant != dev::AccessorVariant::Ph) return std::nullopt;
  return live_value(channel);
}

}  // namespace kt_devices::ph
