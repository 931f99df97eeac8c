// The pump's actions: reading by drive, the simulated effects and the frames of the
// real drives.
#include <cmath>

#include "common/action/action.hpp"
#include "common/action/payloads.hpp"
#include "common/action/set_config.hpp"
#include "common/action/types.hpp"
#include "kt_devices/frames.hpp"
#include "kt_devices/pump/peristaltic/pump.hpp"
#include "kt_protocol/command/codes.hpp"

namespace kt_devices::pump::peristaltic {

namespace act = common::action;
namespace codes = kt_protocol::command::codes;
using common::error::Error;
using act::Code;

namespace {

// Parses the payload and wraps the reader's error in the common error type, so that the handlers
// below can return it directly.
template <class T>
dev::Result<act::Action<T>> read(const kit::Value& action) {
  auto a = act::to_action<T>(action);
  if (!a) return std::unexpected(Error(std::move(a.error())));
  return std::move(*a);
}

// A rate or volume that no pump can run: refused as the reader refuses a bad value,
// so that it never turns into a run that does not end.
template <class Entry>
bool finite_entry(const Entry& e) {
  // Checked at compile time, so one template serves entries with and without a finite_value. An
  // absent volume is fine; only the rate must be present and finite.
  if constexpr (requires { e.finite_value; }) {
    if (e.finite_value && !std::isfinite(*e.finite_value)) return false;
  }
  return std::isfinite(e.rate);
}

// Checks every entry before the caller acts on any. A bad rate in the third entry refuses the
// whole action while the first two channels are still untouched.
template <class T>
dev::Result<act::Action<T>> read_rates(const kit::Value& action) {
  auto a = read<T>(action);
  if (!a) return a;
  for (const auto& entry : a->command.to_commands()) {
    // An empty entry means no command for that channel and is passed over.
    if (entry && !finite_entry(*entry)) {
      return std::unexpected(Error(act::invalid_action(action, kit::Error("invalid value: non-finite number, "
                                                                          "expected a finite rate and volume"))));
    }
  }
  return a;
}

dev::Result<dev::ActionResponse> sent(std::expected<common::interface::InterfaceMessage, Error> message) {
  if (!message) return std::unexpected(std::move(message.error()));
  return dev::ActionResponse(std::move(*message));
}

}  // namespace

// The code is checked first, then recording is handled for every drive, and only then do
// simulation and the real drives part. A simulated pump changes its channels here. A real drive is
// sent a frame, and of its actions only recording and start also change local state.
dev::Result<dev::ActionResponse> Pump::handle_action(const kit::Value& action, std::uint8_t) {
  const auto& config = inner.config;
  const bool sim = config.is_sim();
  const auto* masterflex = config.masterflex();
  // A masterflex configuration that is not mixed signal is the RS-232 one.
  const bool rs232 = masterflex != nullptr && masterflex->mixed_signal() == nullptr;

  // Code 8 exists for the real drives only; every code outside the pump's set is
  // refused with the whole action.
  std::expected<Code, act::error::Error> code =
      sim ? act::accept_code(action, {Code::SetConfig, Code::UpdateRecord, Code::Start, Code::Stop, Code::ChangeSpeed})
          : act::accept_code(action, {Code::SetConfig, Code::UpdateRecord, Code::Start, Code::Stop, Code::ChangeSpeed,
                                      Code::SetCalibration});
  if (!code) return std::unexpected(Error(std::move(code.error())));

  if (*code == Code::UpdateRecord) {
    auto a = read<act::UpdateRecordCommand>(action);
    if (!a) return std::unexpected(std::move(a.error()));
    // Without a record list nothing changes, but the device is still published.
    if (a->record) update_recordable(*a->record);
    return dev::ActionResponse::publish();
  }
  // The RS-232 drive has no defined commands.
  if (rs232) return std::unexpected(Error(common::device::error::Error::invalid_config()));

  const auto id = inner.base.device_id;
  switch (*code) {
    case Code::SetConfig: {
      if (sim) {
        auto a = read<act::SimPeristalticSetConfig>(action);
        if (!a) return std::unexpected(std::move(a.error()));
        // Runs before the tubing loop, which therefore sees the channels as this call leaves them.
        handle_sim_set_config_action(a->command.base);
        if (a->command.stat) {
          const auto& stat = *a->command.stat;
          // Bounded by both lists, so settings for channels the pump does not have are ignored.
          for (std::size_t i = 0; i < stat.size() && i < inner.stat.size(); ++i) {
            if (!stat[i]) continue;
            auto& s = inner.stat[i];
            // Only the fields given are overwritten. An entry with just max_ml_min leaves the
            // tubing length and diameter alone.
            if (stat[i]->tubing_length_mm) s.tubing_length_mm = *stat[i]->tubing_length_mm;
            if (stat[i]->tubing_id_mm) s.tubing_id_mm = *stat[i]->tubing_id_mm;
            if (stat[i]->max_ml_min) s.max_ml_min = *stat[i]->max_ml_min;
          }
        }
        return dev::ActionResponse::publish();
      }
      // The two real drives have different set-config payloads but share the command code. Neither
      // branch changes the pump here.
      if (masterflex) {
        auto a = read<act::MasterFlexSetConfig>(action);
        if (!a) return std::unexpected(std::move(a.error()));
        return sent(frames::message_for(inner.base, id, codes::kSetConfig, act::to_set_config(a->command)));
      }
      auto a = read<act::KestranePeristalticSetConfig>(action);
      if (!a) return std::unexpected(std::move(a.error()));
      return sent(frames::message_for(inner.base, id, codes::kSetConfig, act::to_set_config(a->command)));
    }
    case Code::Start: {
      auto a = read_rates<act::pump::start::ActionCommand>(action);
      if (!a) return std::unexpected(std::move(a.error()));
      // Runs for real drives as well, because the mode and target volume are kept here. It comes
      // before the frame is built, so an entry that cannot be converted stops the start from being
      // sent.
      if (auto s = update_from_start_action_command(a->command); !s) return std::unexpected(std::move(s.error()));
      if (sim) return dev::ActionResponse{};
      auto list = a->command.to_commands();
      // The list is cut to the pump's channels unless the drive is a masterflex one, which gets it
      // at full length. Stop and change speed do the same.
      if (!masterflex) list.truncate(inner.live.size());
      return sent(frames::message_for(inner.base, id, codes::kStart, list));
    }
    case Code::Stop: {
      auto a = read<act::pump::stop::ActionCommand>(action);
      if (!a) return std::unexpected(std::move(a.error()));
      // Unlike a start, a stop leaves the local state of a real drive alone.
      if (sim) {
        if (auto s = update_from_stop_action_command(a->command); !s) return std::unexpected(std::move(s.error()));
        return dev::ActionResponse{};
      }
      auto list = a->command.to_commands();
      if (!masterflex) list.truncate(inner.live.size());
      return sent(frames::message_for(inner.base, id, codes::kStop, list));
    }
    case Code::ChangeSpeed: {
      // The rates are checked for real drives too, although only a simulated pump converts them
      // here.
      auto a = read_rates<act::pump::change_speed::ActionCommand>(action);
      if (!a) return std::unexpected(std::move(a.error()));
      if (sim) {
        if (auto s = update_from_change_speed_action_command(a->command); !s) {
          return std::unexpected(std::move(s.error()));
        }
        return dev::ActionResponse{};
      }
      auto list = a->command.to_commands();
      if (!masterflex) list.truncate(inner.live.size());
      return sent(frames::message_for(inner.base, id, codes::kChangeSpeed, list));
    }
    case Code::SetCalibration: {
      // One action code leads to two different commands. A masterflex drive gets a calibration,
      // the other drive a frequency calculation, each with its own payload and command code. A
      // simulated pump never gets here, as its list of codes lacks this one.
      if (masterflex) {
        auto a = read<act::types::pump::peristaltic::masterflex::set_calibration::ActionCommand>(action);
        if (!a) return std::unexpected(std::move(a.error()));
        return sent(frames::message_for(inner.base, id, codes::kSetCalibration, a->command.to_commands()));
      }
      auto a = read<act::types::pump::peristaltic::kestrane::calc_frequency::ActionCommand>(action);
      if (!a) return std::unexpected(std::move(a.error()));
      return sent(frames::message_for(inner.base, id, codes::kCalcFrequency, a->command.to_commands()));
    }
    default:
      return std::unexpected(Error(act::invalid_action(action)));
  }
}

// ---- local effects -------------------------------------------------------------------

dev::Result<void> Pump::update_from_start_action_command(const act::pump::start::ActionCommand& command) {
  // Entries match channels by position. The channel limit is tested before the entry is looked at,
  // so even an empty entry past the last channel is an error. With 2 channels and 3 entries, the
  // first two take effect before index 2 is reported.
  const auto& list = command.commands.commands;
  const ToPeristalticPumpValues units(inner.config);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i == inner.live.size()) return std::unexpected(Error(common::device::error::Error::invalid_index(i)));
    if (!list[i]) continue;
    const act::pump::start::Command entry = list[i]->command;
    auto params = kt_protocol::device::pump::peristaltic::StartParams::try_from(entry);
    if (!params) return std::unexpected(Error::protocol_device(std::move(params.error())));
    // The channel changes only once its whole entry converted: a refused entry leaves
    // it as it was.
    auto ml_min = units.rate_to_ml_min(params->rate_units, params->rate, i);
    if (!ml_min) return std::unexpected(Error::protocol_device(std::move(ml_min.error())));
    std::optional<float> ml_target;
    // The volume is converted second because its conversion takes the rate in ml/min worked out
    // above.
    if (params->mode == kt_protocol::device::pump::Mode::Finite) {
      // The flag travels with the value because value_or turns a missing volume into 0, which
      // would otherwise look like a volume of 0 that was given.
      auto ml = units.finite_value_to_ml_to_do(params->finite_value.has_value(), params->finite_units,
                                               params->finite_value.value_or(0.0f), *ml_min, i);
      if (!ml) return std::unexpected(Error::protocol_device(std::move(ml.error())));
      ml_target = *ml;
    }
    auto& live = inner.live[i];
    live.mode = static_cast<std::uint8_t>(params->mode);
    // In any other mode the earlier target stays in place; the mode tells whether it applies.
    if (ml_target) live.ml_target = static_cast<double>(*ml_target);
    // A real drive gets only its mode and target here, not its status or rate.
    if (inner.config.is_sim()) {
      live.status = static_cast<std::uint8_t>(params->status);
      live.ml_min = *ml_min;
      // A new run starts with fresh emulation state, so nothing carries over from the run before.
      if (i < inner.emulated.size()) inner.emulated[i] = Emulated{};
    }
  }
  return {};
}

dev::Result<void> Pump::update_from_stop_action_command(const act::pump::stop::ActionCommand& command) {
  const auto& list = command.commands.commands;
  const std::size_t n = inner.live.size();
  // For a real drive only the length of the list is checked, and no channel changes.
  if (!inner.config.is_sim()) {
    if (list.size() > n) return std::unexpected(Error(common::device::error::Error::invalid_index(n)));
    return {};
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i == n) return std::unexpected(Error(common::device::error::Error::invalid_index(n)));
    if (!list[i]) continue;
    // Only the value 1 stops a channel; with any other value it keeps running. The mode and target
    // volume are left as they were.
    if (list[i]->command.stop == 1) {
      inner.live[i].status = 0;
      inner.live[i].ml_min = 0.0f;
    }
  }
  return {};
}

// Replaces the rate alone: status, mode and target stay, so a new speed does not start a stopped
// channel.
dev::Result<void> Pump::update_from_change_speed_action_command(
    const act::pump::change_speed::ActionCommand& command) {
  const auto& list = command.commands.commands;
  const std::size_t n = inner.live.size();
  const ToPeristalticPumpValues units(inner.config);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i == n) return std::unexpected(Error(common::device::error::Error::invalid_index(n)));
    if (!list[i]) continue;
    const auto entry = list[i]->command;
    // The conversion is given the channel index along with the rate and its units. If it fails,
    // the channel keeps its old rate and later entries are not reached.
    auto ml_min = units.rate_to_ml_min(entry.rate_units, entry.rate, i);
    if (!ml_min) return std::unexpected(Error::protocol_device(std::move(ml_min.error())));
    inner.live[i].ml_min = *ml_min;
  }
  return {};
}

}  // namespace kt_devices::pump::peristaltic
