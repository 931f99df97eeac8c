// What the pump learns: simulation ticks for the simulated drive, the board's replies
// for the real ones.
#include <chrono>

#include "common/action/pump.hpp"
#include "kt_devices/frames.hpp"
#include "kt_devices/pump/peristaltic/pump.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/types/pump.hpp"

namespace kt_devices::pump::peristaltic {

namespace codes = kt_protocol::command::codes;
namespace proto = kt_protocol::command;
using common::error::Error;
using common::interface::Instant;

namespace {

Error invalid_index(std::size_t n) { return Error(common::device::error::Error::invalid_index(n)); }

// A template because each drive's reply has its own entry type. A field missing from the reply
// keeps the value the channel had.
template <class StatEntry>
void apply_stat(Static& s, const StatEntry& e) {
  if (e.tubing_length_mm) s.tubing_length_mm = *e.tubing_length_mm;
  if (e.tubing_id_mm) s.tubing_id_mm = *e.tubing_id_mm;
  if (e.max_ml_min) s.max_ml_min = *e.max_ml_min;
}

void update_from_mixed_signal_commands(std::vector<types::masterflex::config::MixedSignalConfig>& config,
                                       const proto::types::pump::peristaltic::masterflex::scaling::Commands& list) {
  // Stops at the shorter list, so surplus entries are ignored here, unlike surplus stat entries,
  // which Pump::update_board reports as an error. An empty entry leaves its channel as it was.
  for (std::size_t i = 0; i < list.size() && i < config.size(); ++i) {
    if (!list[i]) continue;
    if (list[i]->masterflex_sn) config[i].masterflex_sn = *list[i]->masterflex_sn;
    config[i].update_points(*list[i]);
  }
}

void update_from_stepper_motor_commands(std::vector<types::kestrane::config::StepperMotorConfig>& config,
                                        const proto::types::pump::peristaltic::kestrane::scaling::Commands& list) {
  for (std::size_t i = 0; i < list.size() && i < config.size(); ++i) {
    if (!list[i]) continue;
    // These two values are the divisors that turn later status replies into mL and mL/min, so a
    // new value changes how the next status is read.
    if (list[i]->rev_per_ml) config[i].rev_per_ml = *list[i]->rev_per_ml;
    if (list[i]->steps_per_rev) config[i].steps_per_rev = *list[i]->steps_per_rev;
  }
}

}  // namespace

// Chooses who handles the message, and the order matters: once the simulated pump and a MasterFlex
// without a mixed-signal list are gone, update_board can use the remaining drive's settings
// without null tests.
dev::Result<dev::UpdateOutcome> Pump::update(const common::interface::InterfaceMessage& message) {
  if (inner.config.is_sim()) return update_sim(message);
  const auto* masterflex = inner.config.masterflex();
  if (masterflex != nullptr && masterflex->mixed_signal() == nullptr) return dev::UpdateOutcome{};  // RS-232
  return update_board(message);
}

dev::Result<dev::UpdateOutcome> Pump::update_sim(const common::interface::InterfaceMessage& message) {
  // Anything other than a simulation tick is accepted and changes nothing.
  const auto* tick = message.get_if<kit::Case<"Sim", Instant>>();
  if (tick == nullptr) return dev::UpdateOutcome{};
  // A pump read from JSON has no simulation state yet.
  if (inner.emulated.size() < inner.live.size()) inner.emulated.resize(inner.live.size());
  for (std::size_t i = 0; i < inner.live.size(); ++i) {
    auto& live = inner.live[i];
    if (!live.running()) continue;
    auto& emu = inner.emulated[i];
    float elapsed_ms = 0.0f;
    // A channel with no earlier tick counts no time; this tick only sets the point from which the
    // next one is measured.
    if (emu.ticker) {
      const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(tick->value.at - emu.ticker->at);
      elapsed_ms = static_cast<float>(d.count());
    }
    emu.ticker = tick->value;
    // mL/min times milliseconds over 60000 gives mL: 3 mL/min for 500 ms adds 0.025 mL. The sum is
    // kept in the emulated state, and live.ml_done is set from it below.
    emu.ml_done_cache += live.ml_min * elapsed_ms / 60000.0f;
    // A finite run ends on the first tick that passes its target, not on one that just reaches it.
    // With a target of 5 and a count of 5.01, ml_done is set to exactly 5, so the overshoot of the
    // last tick does not show. The target has to be copied before it is cleared.
    if (live.mode == 1 && static_cast<float>(live.ml_target) < emu.ml_done_cache) {
      live.ml_done = live.ml_target;
      live.ml_target = 0.0;
      live.status = 0;
      live.ml_min = 0.0f;
    } else {
      live.ml_done = emu.ml_done_cache;
    }
  }
  return dev::UpdateOutcome{};
}

// The frame's command marker selects the reply type, and each reply is decoded in full before any
// state is touched, so one that cannot be decoded leaves the pump as it was.
dev::Result<dev::UpdateOutcome> Pump::update_board(const common::interface::InterfaceMessage& message) {
  auto frame = frames::parse(message);
  if (!frame) return std::unexpected(std::move(frame.error()));
  const std::uint16_t code = frame->markers.command;
  auto* masterflex = inner.config.masterflex();
  auto* kestrane = inner.config.kestrane();
  dev::UpdateOutcome outcome;
  outcome.command = code;
  const std::size_t n = inner.live.size();

  switch (code) {
    case codes::kSetConfig: {
      // Both drives' replies carry a name, the settings and the drive's own list.
      auto apply = [&](auto&& reply, auto&& update_config) -> dev::Result<void> {
        if (reply.name) inner.base.set_name(reply.name->view());
        for (std::size_t i = 0; i < reply.stat.size(); ++i) {
          // The test sits inside the loop so that a reply with too many channels is an error
          // instead of being cut short. With two channels and three entries, the first two are
          // already applied when the error returns, and the drive's own list is not.
          if (i == n) return std::unexpected(invalid_index(n));
          if (reply.stat[i]) apply_stat(inner.stat[i], *reply.stat[i]);
        }
        update_config(reply.config);
        return {};
      };
      dev::Result<void> applied;
      // Both branches use their pointers unchecked, which holds because update passes on neither a
      // simulated pump nor a MasterFlex without its mixed-signal list.
      if (masterflex != nullptr) {
        auto reply = frames::decode<proto::types::pump::peristaltic::masterflex::set_config::Commands>(*frame);
        if (!reply) return std::unexpected(std::move(reply.error()));
        applied = apply(*reply, [&](const auto& list) { update_from_mixed_signal_commands(*masterflex->mixed_signal(), list); });
      } else {
        auto reply = frames::decode<proto::types::pump::peristaltic::kestrane::set_config::Commands>(*frame);
        if (!reply) return std::unexpected(std::move(reply.error()));
        applied = apply(*reply, [&](const auto& list) { update_from_stepper_motor_commands(kestrane->stepper_motor(), list); });
      }
      if (!applied) return std::unexpected(std::move(applied.error()));
      // Of the replies handled here, only new settings ask for the device to be published; the
      // others return just the command code.
      outcome.publish_device = true;
      return outcome;
    }
    case codes::kStatus: {
      if (masterflex != nullptr) {
        auto status = frames::decode<proto::pump::status::Commands>(*frame);
        if (!status) return std::unexpected(std::move(status.error()));
        for (std::size_t i = 0; i < status->size(); ++i) {
          if (i == n) return std::unexpected(invalid_index(n));
          auto& live = inner.live[i];
          // This reply already carries mL and mL/min, so the values are copied without any
          // geometry.
          live.ml_done = (*status)[i].ml_done;
          live.ml_min = (*status)[i].ml_min;
          live.status = (*status)[i].status;
        }
        return outcome;
      }
      auto status = frames::decode<proto::types::pump::peristaltic::kestrane::status::Commands>(*frame);
      if (!status) return std::unexpected(std::move(status.error()));
      const auto& geometry = kestrane->stepper_motor();
      for (std::size_t i = 0; i < status->size(); ++i) {
        if (i == n) return std::unexpected(invalid_index(n));
        // Checked before the divisions below, since the stepper list can be shorter than the
        // channel list.
        if (i >= geometry.size()) {
          return std::unexpected(Error::protocol_device(PumpError(kit::Case<"InvalidFiniteParams">{})));
        }
        const auto& s = (*status)[i];
        auto& live = inner.live[i];
        live.status = s.status;
        // 48 revolutions per minute at 24 per mL is 2 mL/min.
        live.ml_min = s.rev_per_min / geometry[i].rev_per_ml;
        // The volume is derived from the step counter: 9600 steps / 200 per revolution / 24 per mL
        // = 2 mL. The division runs in float and is widened to double only for storing.
        live.ml_done = static_cast<double>(static_cast<float>(s.steps) / geometry[i].steps_per_rev /
                                           geometry[i].rev_per_ml);
      }
      return outcome;
    }
    case codes::kStart: {
      auto list = frames::decode<proto::pump::start::Commands>(*frame);
      if (!list) return std::unexpected(std::move(list.error()));
      // The reply is turned back into an action command, so the board's answer goes through
      // update_from_start_action_command instead of a second copy of its rules. The stop reply
      // below works the same way.
      auto s = update_from_start_action_command(common::action::pump::start::ActionCommand::from_commands(*list));
      if (!s) return std::unexpected(std::move(s.error()));
      return outcome;
    }
    case codes::kStop: {
      auto list = frames::decode<proto::pump::stop::Commands>(*frame);
      if (!list) return std::unexpected(std::move(list.error()));
      auto s = update_from_stop_action_command(common::action::pump::stop::ActionCommand::from_commands(*list));
      if (!s) return std::unexpected(std::move(s.error()));
      return outcome;
    }
    default:
      // A reply with another code changes no state, but its code still reaches the caller in the
      // outcome.
      return outcome;
  }
}

}  // namespace kt_devices::pump::peristaltic
