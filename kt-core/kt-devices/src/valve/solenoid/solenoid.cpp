/*
 * Models a solenoid valve held wholly in memory: actions are applied to inner straight away and no
 * frame is built for a board. make lays out the channels, handle_action changes their recording
 * settings, configuration or position, and to_recordable_stream samples the positions left in
 * inner.live. Record and config changes ask for a publish, while a position change returns an
 * empty response.
 */
#include "kt_devices/valve/solenoid.hpp"

#include "common/action/action.hpp"
#include "common/action/payloads.hpp"
#include "common/action/set_config.hpp"
#include "common/action/valve.hpp"
#include "../../model_entries.hpp"

namespace kt_devices::valve::solenoid {

namespace act = common::action;
namespace rec = kt_types::recordable;
using act::Code;
using common::error::Error;

Inner::Defaults SolenoidValve::new_channel() {
  Inner::Defaults d;
  d.recorded.position = rec::Recordable<std::uint8_t>(false, rec::RecordableType::on_change());
  return d;
}

// The interface is accepted but has no effect here, so the channels come out the same whichever is
// given.
SolenoidValve SolenoidValve::make(std::uint32_t channels, common::interface::Interface) {
  SolenoidValve v;
  v.inner = Inner::with_channels(common::device::DeviceBase::from_kind(kKind), channels, new_channel());
  return v;
}

dev::DeviceObj SolenoidValve::create(const kt_events::events::AddDeviceMessage& message) {
  return dev::DeviceObj(std::make_unique<SolenoidValve>(make(message.mapping.size, message.interface)));
}

// The target goes unused because no message is sent from here.
dev::Result<dev::ActionResponse> SolenoidValve::handle_action(const kit::Value& action, std::uint8_t) {
  auto code = act::accept_code(action, {Code::SetConfig, Code::UpdateRecord, Code::SetPosition});
  if (!code) return std::unexpected(Error(std::move(code.error())));
  switch (*code) {
    case Code::UpdateRecord: {
      auto a = act::to_action<act::UpdateRecordCommand>(action);
      if (!a) return std::unexpected(Error(std::move(a.error())));
      if (a->record) update_recordable(*a->record);
      return dev::ActionResponse::publish();
    }
    case Code::SetConfig: {
      auto a = act::to_action<act::GenericSetConfig>(action);
      if (!a) return std::unexpected(Error(std::move(a.error())));
      handle_sim_set_config_action(a->command.base);
      return dev::ActionResponse::publish();
    }
    // Reached by SetPosition alone, the one accepted code without a case.
    default: {
      auto a = act::to_action<act::valve::solenoid::set_position::ActionCommand>(action);
      if (!a) return std::unexpected(Error(std::move(a.error())));
      const auto& list = a->command.commands.commands;
      for (std::size_t i = 0; i < list.size(); ++i) {
        // An entry past the last channel stops the loop with an error that carries the channel
        // count; the entries before it are already applied.
        if (i >= inner.live.size()) {
          return std::unexpected(Error(common::device::error::Error::invalid_index(inner.live.size())));
        }
        // An unset entry leaves its channel alone, so a list of unset, 1 moves just the second
        // channel.
        if (list[i]) inner.live[i].position = list[i]->command.position;
      }
      return dev::ActionResponse{};
    }
  }
}

std::optional<rec::RecordableStream> SolenoidValve::to_recordable_stream(std::int64_t now_ms) {
  // Recorded set and live position are matched by channel index.
  auto stream = rec::build_stream(reuse_stream<kit::Case<"SolenoidValve", rec::valve::solenoid::Stream>>(), std::span(inner.recorded), inner.live.size(),
                                  [&](rec::valve::solenoid::RecordableSet& set, std::size_t i)
                                      -> std::optional<rec::valve::solenoid::StreamEntry> {
                                    return rec::valve::solenoid::sample(set, now_ms, {inner.live[i].position});
                                  });
  return rec::RecordableStream(kit::Case<"SolenoidValve", rec::valve::solenoid::Stream>{std::move(stream)});
}

}  // namespace kt_devices::valve::solenoid

kt_types::device::ModelEntry kt_devices::detail::solenoid_valve_entry() {
  return kt_types::device::model_entry<kt_devices::valve::solenoid::SolenoidValve>();
}
