// DeviceHal's two periodic ticks, run inline in its loop.
#include <cmath>

#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kt_bg/device_hal.hpp"
#include "kt_bg/device_hal/pid.hpp"
#include "kt_devices/dispatch.hpp"
#include "kt_devices/sim_tick.hpp"
#include "src/log_targets.hpp"

namespace kt_bg::device_hal {

namespace ev = kt_events::events;
using common::interface::InterfaceMessage;
using common::user::UserId;

namespace {
}

void sim_tick(const kt_app_lib::AppState& state, const ev::Sender& bus, Instant now, std::int64_t now_ms) {
  const common::interface::Instant tick{now};
  for (const auto& [user, user_state] : state->user()) {
    if (user.is_lab()) continue;  // the physical lab runs on its own
    // A device without a simulation of its own (a TFF set-up, whose children simulate
    // themselves) refuses every tick: the models' tick logs that quietly, not ten
    // errors a second per device.
    user_state.setup().devices().for_each_mut([&](std::uint8_t, kt_types::device::Device& device) {
      (void)kt_devices::simulation_tick(device, tick, now_ms, bus);
    });
  }
}

PidTickLog::PidTickLog() : errors(kTarget), warnings(kTarget, kit::log::Level::Warn) {}

namespace {

// The key of one controller's failures in PidTickLog.
std::uint64_t failure_key(const UserId& user, kt_types::pid::ControllerId id) {
  const auto number = user.user_number();
  const std::uint64_t owner = number ? std::uint64_t{*number} + 1 : 0;  // the lab is 0
  return owner << 16 | id;
}

// One user's controllers, in id order, under the controller list's lock (the lock order
// is controller list, then device list). The interface messages for real output devices
// are collected in `batch`; false when an accessor cannot be built, which ends the
// user's tick.
bool evaluate_user(const UserId& user, const kt_types::pid::PidControllerList& controllers,
                   const kt_types::device::DeviceList& devices, Instant now, std::vector<InterfaceMessage>& batch,
                   PidTickLog& log) {
  bool ok = true;
  controllers.for_each_mut([&](kt_types::pid::ControllerId id, kt_types::pid::Controller& controller) {
    if (!ok) return;
    const std::uint64_t key = failure_key(user, id);
    auto input = controller.input.to_accessor();
    auto output = controller.output.to_accessor();
    if (!input || !output) {
      log.errors.fail_for(key, "{}", kit::debug(!input ? input.error() : output.error()));
      ok = false;
      return;
    }
    log.errors.clear(key);
    std::optional<double> y;
    if (auto device = devices.get(controller.input.device_id)) y = device->get_live(*input, controller.input.index);
    if (!y) return;

    auto& pid = controller.pid;
    const std::optional<double> previous = pid.last_output ? std::optional(pid.last_output->output) : std::nullopt;
    std::optional<double> c;
    if (auto device = devices.get(controller.output.device_id)) c = device->get_live(*output, controller.output.index);

    auto u = pid::evaluate(pid, now, *y, c);
    if (!u) return;
    // A device cannot be driven to NaN or infinity: the state keeps the value, the
    // device is left alone.
    if (!std::isfinite(*u)) {
      log.warnings.fail_for(key, "PID controller \"{}\": output {} is not finite; no action sent", controller.name, *u);
      return;
    }
    log.warnings.clear(key);
    auto action = controller.output.to_action(*u, previous, devices);
    if (!action) return;
    auto dispatched = kt_devices::json_to_interface_message(*action, devices);
    if (!dispatched) {
      kit::log::debug(kTarget, "PID controller \"{}\": action refused: {}", controller.name, kit::debug(dispatched.error()));
      return;
    }
    if (*dispatched && (*dispatched)->response.messages)
      for (auto& m : *(*dispatched)->response.messages) batch.push_back(std::move(m));
  });
  return ok;
}

}  // namespace

void pid_tick(const kt_app_lib::AppState& state, const ev::Sender& bus, Instant now, PidTickLog& log) {
  for (const auto& [user, user_state] : state->user()) {
    const auto& setup = user_state.setup();
    std::vector<InterfaceMessage> batch;
    if (!evaluate_user(user, setup.pid(), setup.devices(), now, batch, log)) continue;
    for (auto& m : batch)
      if (auto sent = bus.send(ev::SendInterfaceData{std::move(m)}); !sent)
        kit::log::error(kTarget, "HalWorker error emitting GlobalEvent::HandleInterfaceData from PID update: {}",
                        kit::debug(sent.error()));
  }
}

}  // namespace kt_bg::device_hal
