/*
 * Runs a pinch valve, keeping the opening of its channels in inner.live as pct_open, where 1.0 is
 * open. In simulation a set-position writes it directly and update does nothing; with a board, the
 * action leaves as a frame and pct_open changes when a status frame comes in. get_live and
 * to_recordable_stream read that same field, so on a board they show the reported position, not
 * the requested one.
 */
#include "kt_devices/valve/pinch.hpp"

#include <algorithm>

#include "common/action/action.hpp"
#include "common/action/payloads.hpp"
#include "common/action/set_config.hpp"
#include "common/action/valve.hpp"
#include "kt_devices/frames.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/types/common.hpp"
#include "kt_protocol/command/valve.hpp"
#include "../../model_entries.hpp"

namespace kt_devices::valve::pinch {

namespace act = common::action;
namespace codes = kt_protocol::command::codes;
namespace rec = kt_types::recordable;
using act::Code;
using common::error::Error;
using common::interface::Interface;

namespace {

// Turns the action reader's own error into the common Error, so that the cases below can return it
// unchanged.
template <class T>
dev::Result<act::Action<T>> read(const kit::Value& action) {
  auto a = act::to_action<T>(action);
  if (!a) return std::unexpected(Error(std::move(a.error())));
  return std::move(*a);
}

Error invalid_index(std::size_t n) { return Error(common::device::error::Error::invalid_index(n)); }

}  // namespace

Inner::Defaults PinchValve::new_channel() {
  Inner::Defaults d;
  d.recorded.pct_open = rec::Recordable<float>(false, rec::RecordableType::on_change());
  return d;
}

PinchValve PinchValve::make(std::uint32_t channels, Interface interface, bool variant) {
  PinchValve v;
  v.inner = Inner::with_channels(common::device::DeviceBase::from_kind(kKind), channels, new_channel());
  if (interface == Interface::Sim) {
    // Simulated channels start open. A board's channels keep the default until the first status
    // frame sets them.
    for (auto& l : v.inner.live) l.pct_open = 1.0f;
  } else if (!variant) {
    v.inner.base.interface = interface;
    types::kestrane::config::Kestrane board;
    // One config entry per channel, matching the count given to with_channels.
    board.config.resize(channels);
    v.inner.config = kit::Case<"Kestrane", types::kestrane::config::Config>{
        kit::Case<"Kestrane", types::kestrane::config::Kestrane>{std::move(board)}};
  }
  return v;
}

dev::DeviceObj PinchValve::create(const kt_events::events::AddDeviceMessage& message) {
  return dev::DeviceObj(std::make_unique<PinchValve>(
      make(message.mapping.size, message.interface, message.mapping.variant != 0)));
}

dev::Result<dev::ActionResponse> PinchValve::handle_action(const kit::Value& action, std::uint8_t target) {
  auto code = act::accept_code(action, {Code::SetConfig, Code::UpdateRecord, Code::SetPosition});
  if (!code) return std::unexpected(Error(std::move(code.error())));
  const bool sim = inner.config.is_sim();
  switch (*code) {
    case Code::UpdateRecord: {
      auto a = read<act::UpdateRecordCommand>(action);
      if (!a) return std::unexpected(std::move(a.error()));
      if (a->record) update_recordable(*a->record);
      return dev::ActionResponse::publish();
    }
    case Code::SetConfig: {
      auto a = read<act::GenericSetConfig>(action);
      if (!a) return std::unexpected(std::move(a.error()));
      if (!sim) {
        auto m = frames::message_for(inner.base, target, codes::kSetConfig,
                                     act::types::common::set_config::to_commands(a->command));
        if (!m) return std::unexpected(std::move(m.error()));
        return dev::ActionResponse(std::move(*m));
      }
      // Channels a set-config appends start open, as a new simulated valve does.
      const std::size_t added = handle_sim_set_config_action(a->command.base);
      // The new channels are the last ones: with 2 present and 2 added, the size is 4 and the loop
      // covers 2 and 3. With none added it covers nothing, so existing positions stay.
      for (std::size_t i = inner.live.size() - added; i < inner.live.size(); ++i) inner.live[i].pct_open = 1.0f;
      return dev::ActionResponse::publish();
    }
    // accept_code let three codes through and two are handled above, so this is SetPosition. A
    // code added to that list needs its own case, or it would be read as a position.
    default: {
      auto a = read<act::valve::pinch::set_position::ActionCommand>(action);
      if (!a) return std::unexpected(std::move(a.error()));
      auto list = a->command.to_commands();
      if (!sim) {
        // Surplus entries are cut off before sending, whereas the simulation below refuses them
        // with an error.
        list.truncate(inner.live.size());
        auto m = frames::message_for(inner.base, target, codes::kSetPosition, list);
        if (!m) return std::unexpected(std::move(m.error()));
        return dev::ActionResponse(std::move(*m));
      }
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i >= inner.live.size()) return std::unexpected(invalid_index(inner.live.size()));
        // A request of 1.4 is stored as 1.0 and one of -0.2 as 0.0; an unset entry leaves the
        // channel where it is.
        if (list[i]) inner.live[i].pct_open = std::clamp(list[i]->position, 0.0f, 1.0f);
      }
      return dev::ActionResponse{};
    }
  }
}

dev::Result<dev::UpdateOutcome> PinchValve::update(const common::interface::InterfaceMessage& message) {
  // A simulated valve takes nothing from messages, so they are dropped before parsing.
  if (inner.config.is_sim()) return dev::UpdateOutcome{};
  auto frame = frames::parse(message);
  if (!frame) return std::unexpected(std::move(frame.error()));
  dev::UpdateOutcome outcome;
  outcome.command = frame->markers.command;
  if (*outcome.command == codes::kSetConfig) {
    auto reply = frames::decode<kt_protocol::command::types::common::set_config::Commands>(*frame);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // A reply without a name keeps the current one, yet the device is still published.
    if (reply->name) inner.base.set_name(reply->name->view());
    outcome.publish_device = true;
  } else if (*outcome.command == codes::kStatus) {
    auto status = frames::decode<kt_protocol::command::valve::pinch::status::Commands>(*frame);
    if (!status) return std::unexpected(std::move(status.error()));
    // More entries than channels is an error, raised after the fitting ones have been stored.
    for (std::size_t i = 0; i < status->size(); ++i) {
      if (i >= inner.live.size()) return std::unexpected(invalid_index(inner.live.size()));
      inner.live[i].pct_open = (*status)[i].position;
    }
  }
  return outcome;
}

std::optional<rec::RecordableStream> PinchValve::to_recordable_stream(std::int64_t now_ms) {
  auto stream = rec::build_stream(reuse_stream<kit::Case<"PinchValve", rec::valve::pinch::Stream>>(), std::span(inner.recorded), inner.live.size(),
                                  [&](rec::valve::pinch::RecordableSet& set, std::size_t i)
                                      -> std::optional<rec::valve::pinch::StreamEntry> {
                                    return rec::valve::pinch::sample(set, now_ms, {inner.live[i].pct_open});
                                  });
  return rec::RecordableStream(kit::Case<"PinchValve", rec::valve::pinch::Stream>{std::move(stream)});
}

std::optional<double> PinchValve::get_live(const dev::Accessor& accessor, std::size_t channel) const {
  // An unknown channel or another accessor variant gives no value rather than an error.
  if (accessor.variant != dev::AccessorVariant::PinchPosition || channel >= inner.live.size()) return std::nullopt;
  return static_cast<double>(inner.live[channel].pct_open);
}

}  // namespace kt_devices::valve::pinch

kt_types::device::ModelEntry kt_devices::detail::pinch_valve_entry() {
  return kt_types::device::model_entry<kt_devices::valve::pinch::PinchValve>();
}
