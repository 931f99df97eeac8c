// Syringe pump actions: a simulated pump applies them to its channels at once, a board
// pump sends one frame and takes its state from the replies (only a start is applied
// beforehand, so that a finite run's target is measured from where the plunger was).
#include <cmath>
#include <string>

#include "common/action/action.hpp"
#include "common/action/payloads.hpp"
#include "common/action/set_config.hpp"
#include "common/action/types.hpp"
#include "kt_devices/pump/syringe/pump.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/device/pump.hpp"

namespace kt_devices::pump::syringe {

namespace act = common::action;
namespace codes = kt_protocol::command::codes;
using common::error::Error;
using common::interface::InterfaceMessage;
using kt_protocol::device::pump::Mode;
using PumpError = kt_protocol::device::pump::Error;
using SyringeStatus = kt_protocol::device::pump::syringe::Status;

namespace {

using Initialize = act::types::pump::syringe::tricontinent::initialize::ActionCommand;
using SetPlunger = act::types::pump::syringe::tricontinent::set_plunger::ActionCommand;

Error invalid_index(std::size_t channels) { return common::device::error::Error::invalid_index(channels); }

// A request's rates and volumes must be numbers: an infinite or NaN value would be
// carried into the plunger position and the board's payload.
template <class Entry>
bool all_finite(const kt_protocol::command::CommandList<Entry>& list) {
  for (const auto& e : list) {
    // An empty entry is a channel the request does not address, so there is nothing to test.
    if (!e) continue;
    if (!std::isfinite(e->rate)) return false;
    // The check is made at compile time because not each list type has a finite_value; for entries
    // without one only the rate is tested.
    if constexpr (requires { e->finite_value; })
      if (e->finite_value && !std::isfinite(*e->finite_value)) return false;
  }
  return true;
}

// Parses the whole request as the given command type and wraps a parse failure in the common
// Error, so the cases of handle_action can return it unchanged.
template <class T>
dev::Result<act::Action<T>> read(const kit::Value& json) {
  auto a = act::to_action<T>(json);
  if (!a) return std::unexpected(Error(std::move(a.error())));
  return std::move(*a);
}

template <class List>
dev::Result<void> check_finite(const kit::Value& json, const List& list) {
  if (all_finite(list)) return {};
  // The error is built from the request itself, so the caller gets the JSON back together with the
  // reason.
  return std::unexpected(Error(act::invalid_action(json, kit::Error("a rate or volume is not a finite number"))));
}

// Nothing is transmitted here: the payload is encoded into a frame, and the response carries it as
// a message for the device's interface. An encoding failure comes back as a protocol error.
template <class Payload>
dev::Result<dev::ActionResponse> send(const common::device::DeviceBase& base, const Payload& payload,
                                      std::uint8_t device_id, std::uint16_t code) {
  auto frame = kt_protocol::command::encode_frame(payload, device_id, code);
  if (!frame) return std::unexpected(Error::protocol(std::move(frame.error())));
  return dev::ActionResponse(InterfaceMessage::from_base(base, *frame));
}

}  // namespace

// Handles one request in the same steps for each code: check the code, read the command, then
// either change the simulated channels or answer with a frame for the board. An empty response
// means the simulated pump has taken the command; publish() is returned where settings or
// recording changed. The second argument is not used.
dev::Result<dev::ActionResponse> Pump::handle_action(const kit::Value& json, std::uint8_t) {
  auto code = act::accept_code(json, {act::Code::SetConfig, act::Code::UpdateRecord, act::Code::Start,
                                      act::Code::Stop, act::Code::ChangeSpeed, act::Code::SetPosition,
                                      act::Code::Initialize, act::Code::SetPlunger});
  if (!code) return std::unexpected(Error(std::move(code.error())));
  // A simulated start indexes inner.emulated by channel without a bounds test, so the emulated
  // state has to be in place first.
  ensure_emulated();
  const bool sim = is_sim();

  switch (*code) {
    case act::Code::UpdateRecord: {
      auto a = read<act::UpdateRecordCommand>(json);
      if (!a) return std::unexpected(std::move(a.error()));
      // The record part is optional; the answer is to publish even when it is absent.
      if (a->record) update_recordable(*a->record);
      return dev::ActionResponse::publish();
    }
    case act::Code::SetConfig: {
      if (sim) {
        auto a = read<act::SimSyringeSetConfig>(json);
        if (!a) return std::unexpected(std::move(a.error()));
        handle_sim_set_config_action(a->command.base);
        if (a->command.stat) {
          const auto& list = *a->command.stat;
          // Surplus entries are dropped without an error, while the start, stop, speed and valve
          // updates refuse them. Within an entry, a missing field keeps the channel's present
          // value.
          for (std::size_t k = 0; k < list.size() && k < inner.stat.size(); ++k) {
            if (!list[k]) continue;
            const auto& e = *list[k];
            Static& s = inner.stat[k];
            if (e.syringe_length_mm) s.syringe_length_mm = *e.syringe_length_mm;
            if (e.syringe_diam_mm) s.syringe_diam_mm = *e.syringe_diam_mm;
            if (e.syringe_material) s.syringe_material = *e.syringe_material;
            if (e.syringe_volume_ul) s.syringe_volume_ul = *e.syringe_volume_ul;
            if (e.valve_configuration) s.valve_configuration = *e.valve_configuration;
          }
        }
        return dev::ActionResponse::publish();
      }
      auto a = read<act::TriContinentSetConfig>(json);
      if (!a) return std::unexpected(std::move(a.error()));
      // The board's settings are not stored here; the request only becomes a frame.
      return send(inner.base, act::to_set_config(a->command), a->device_id, codes::kSetConfig);
    }
    case act::Code::Start: {
      auto a = read<act::pump::start::ActionCommand>(json);
      if (!a) return std::unexpected(std::move(a.error()));
      const auto list = a->command.to_commands();
      // Runs before the update below, so a request with an infinite or NaN number is refused
      // before any channel has changed.
      if (auto s = check_finite(json, list); !s) return std::unexpected(std::move(s.error()));
      // Done for both kinds of pump and before the frame is built: if an entry is refused, the
      // board is not told to start.
      if (auto s = update_from_start_action_command(a->command); !s) return std::unexpected(std::move(s.error()));
      if (sim) return dev::ActionResponse{};
      return send(inner.base, list, a->device_id, codes::kStart);
    }
    case act::Code::Stop: {
      auto a = read<act::pump::stop::ActionCommand>(json);
      if (!a) return std::unexpected(std::move(a.error()));
      // A board pump's channels are left as they are; the status and rate are cleared only in the
      // simulated case below.
      if (!sim) return send(inner.base, a->command.to_commands(), a->device_id, codes::kStop);
      if (auto s = update_from_stop_action_command(a->command); !s) return std::unexpected(std::move(s.error()));
      return dev::ActionResponse{};
    }
    case act::Code::ChangeSpeed: {
      auto a = read<act::pump::change_speed::ActionCommand>(json);
      if (!a) return std::unexpected(std::move(a.error()));
      const auto list = a->command.to_commands();
      // The check applies to board pumps as well, so such a number is not encoded into a frame
      // either.
      if (auto s = check_finite(json, list); !s) return std::unexpected(std::move(s.error()));
      if (!sim) return send(inner.base, list, a->device_id, codes::kChangeSpeed);
      if (auto s = update_from_change_speed_action_command(a->command); !s)
        return std::unexpected(std::move(s.error()));
      return dev::ActionResponse{};
    }
    case act::Code::SetPosition: {
      auto a = read<act::valve::rotary::set_position::ActionCommand>(json);
      if (!a) return std::unexpected(std::move(a.error()));
      // For a board the requested valve position is not written to the live state, only sent on.
      if (!sim) return send(inner.base, a->command.to_commands(), a->device_id, codes::kRotarySetPosition);
      if (auto s = update_from_set_rotary_valve_position_action_command(a->command); !s)
        return std::unexpected(std::move(s.error()));
      return dev::ActionResponse{};
    }
    case act::Code::Initialize: {
      if (sim) return dev::ActionResponse{};  // nothing to initialize; the command is not read
      auto a = read<Initialize>(json);
      if (!a) return std::unexpected(std::move(a.error()));
      // Unlike the per-channel lists of the other commands, the initialize commands are packed
      // into a single 16-bit word, and that word is the whole payload.
      const std::uint16_t word =
          kt_protocol::command::types::pump::syringe::tricontinent::encode_optional_initialize(a->command.commands);
      return send(inner.base, word, a->device_id, codes::kInitialize);
    }
    case act::Code::SetPlunger: {
      // As with Initialize, the simulated pump answers before the command is read, so its contents
      // are not checked and the plunger position stays put.
      if (sim) return dev::ActionResponse{};
      auto a = read<SetPlunger>(json);
      if (!a) return std::unexpected(std::move(a.error()));
      return send(inner.base, a->command.to_commands(), a->device_id, codes::kSetPlunger);
    }
    default:
      // Each code accepted above has its own case, so this is reached only if one is added to the
      // list and not to the switch.
      return std::unexpected(Error(act::invalid_action(json)));
  }
}

// Applies a start channel by channel. A simulated pump takes over mode, status, rate and target; a
// board pump only mode and target, with status and rate left for its replies. Channels are
// committed one at a time, so an error in a later entry does not undo the earlier ones.
dev::Result<void> Pump::update_from_start_action_command(const act::pump::start::ActionCommand& action) {
  ensure_emulated();
  const auto list = action.to_commands();
  const std::size_t n = inner.live.size();
  const bool sim = is_sim();
  for (std::size_t k = 0; k < list.size(); ++k) {
    // Tested before the empty-entry check, so a list longer than the pump is refused even if the
    // extra entry is empty: with two channels, a third entry fails either way.
    if (k >= n) return std::unexpected(invalid_index(n));
    if (!list[k]) continue;
    auto p = kt_protocol::device::pump::syringe::StartParams::try_from(*list[k]);
    if (!p) return std::unexpected(Error::protocol_device(std::move(p.error())));
    const float rate = to_ul_min(p->rate_units, p->rate).value_or(0.0f);  // units checked by try_from
    // The channel changes only once its whole entry is accepted: a refused entry leaves
    // it as it was (a half-applied one would set a simulated plunger running).
    Live l = inner.live[k];
    l.mode = static_cast<std::uint8_t>(p->mode);
    if (sim) {
      l.status = static_cast<std::uint8_t>(p->status);
      l.ul_min = rate;
    }
    if (p->mode == Mode::Finite) {
      if (!p->finite_value || p->finite_units > 1)
        return std::unexpected(Error::protocol_device(PumpError(kit::Case<"InvalidFiniteParams">{})));
      // Unit 1 is scaled by 1000 to µL and unit 0 is taken as µL already, so 0.5 in unit 1 becomes
      // 500 µL. Larger unit codes were refused just above.
      const float ul = p->finite_units == 1 ? *p->finite_value * 1000.0f : *p->finite_value;
      // Plunger positions are fractions of the syringe's volume: 500 µL in a 1000 µL syringe is a
      // move of 0.5.
      const float fraction = ul / syringe_volume_ul(k);
      // Infusing lowers the position and withdrawing raises it, and the target is held between 0
      // and 1. From 0.2, infusing 0.5 aims at 0, not -0.3; from 0.9, withdrawing 0.5 aims at 1. A
      // finite run with any other status has no direction to move in and is refused.
      if (p->status == SyringeStatus::Infusing) l.position_target = std::max(l.position - fraction, 0.0f);
      else if (p->status == SyringeStatus::Withdrawing) l.position_target = std::min(l.position + fraction, 1.0f);
      else
        return std::unexpected(Error::protocol_device(
            PumpError(kit::Case<"InvalidStatus", std::uint8_t>{static_cast<std::uint8_t>(p->status)})));
    }
    inner.live[k] = l;
    // Comes after the commit, so a refused entry leaves the emulated state alone too.
    if (sim) inner.emulated[k].last.reset();
  }
  return {};
}

// For a board pump this only checks the channel count. A simulated channel loses its status and
// rate but keeps its mode, position and target.
dev::Result<void> Pump::update_from_stop_action_command(const act::pump::stop::ActionCommand& action) {
  const auto list = action.to_commands();
  const std::size_t n = inner.live.size();
  const bool sim = is_sim();
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (k >= n) return std::unexpected(invalid_index(n));
    // An entry stops its channel only when its stop value is 1; with another value it is accepted
    // and has no effect.
    if (sim && list[k] && list[k]->stop == 1) {
      inner.live[k].status = 0;
      inner.live[k].ul_min = 0;
    }
  }
  return {};
}

// Makes no test for a simulated pump itself, so handle_action calls it only after board pumps have
// returned. It replaces the rate alone: direction, mode and target stay, and a finite run keeps
// its end point.
dev::Result<void> Pump::update_from_change_speed_action_command(const act::pump::change_speed::ActionCommand& action) {
  const auto list = action.to_commands();
  const std::size_t n = inner.live.size();
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (k >= n) return std::unexpected(invalid_index(n));
    if (!list[k]) continue;
    auto rate = to_ul_min(list[k]->rate_units, list[k]->rate);
    // No earlier step has checked the unit here, unlike in a start, so an empty result from
    // to_ul_min becomes the error. Channels before this one keep their new rate.
    if (!rate)
      return std::unexpected(
          Error::protocol_device(PumpError(kit::Case<"InvalidRateUnits", std::uint8_t>{list[k]->rate_units})));
    inner.live[k].ul_min = *rate;
  }
  return {};
}

// Like the speed change, it is reached from handle_action only for a simulated pump. A channel
// without an entry keeps its valve position, and positions set before an index error stay set.
dev::Result<void> Pump::update_from_set_rotary_valve_position_action_command(
    const act::valve::rotary::set_position::ActionCommand& action) {
  const auto list = action.to_commands();
  const std::size_t n = inner.live.size();
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (k >= n) return std::unexpected(invalid_index(n));
    if (list[k]) inner.live[k].valve_position = list[k]->position;
  }
  return {};
}

}  // namespace kt_devices::pump::syringe
