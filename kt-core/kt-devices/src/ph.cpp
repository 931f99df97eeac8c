/*
 * Implements the parts particular to a pH probe: the channel defaults, the calibration action, the
 * reading of a status frame and live access. A calibration is checked in every case, but only a
 * probe that is not simulated turns it into a frame. Status values go into the channels through
 * the shared sensor reader.
 */
#include "kt_devices/ph.hpp"

#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/sensor.hpp"
#include "sensor/status.hpp"
#include "model_entries.hpp"

namespace kt_devices::ph {

namespace dev = kt_types::device;
namespace act = common::action;
namespace codes = kt_protocol::command::codes;
namespace status = kt_protocol::command::ph::status;

Inner::Defaults PhProbe::new_channel() {
  Inner::Defaults d;
  d.recorded.ph = sensor::recordable();
  d.emulated.signal = sensor::signal(0.01f, 0.0f, 14.0f);
  return d;
}

dev::Result<dev::ActionResponse> PhProbe::own_action(act::Code code, const kit::Value& action) {
  if (code != act::Code::SetCalibration) return std::unexpected(act::invalid_action(action));
  auto a = act::to_action<act::ph::set_calibration::ActionCommand>(action);
  if (!a) return std::unexpected(std::move(a.error()));
  // The action is parsed before this test, so a simulated probe still refuses a malformed
  // calibration. A valid one succeeds without effect.
  if (simulated()) return dev::ActionResponse{};
  auto list = a->command.to_commands();
  // Entries beyond the probe's channels are dropped, not refused.
  list.truncate(size());
  return sensor::frame_response(inner.base, list, a->device_id, codes::kPhSetCalibration);
}

dev::Result<void> PhProbe::read_status(kt_protocol::protocol::v1::CommandV1& frame) {
  // The shared reader does the work; the function passed in only picks the pH out of each entry
  // and never fails itself.
  return sensor::read_status<status::Commands>(
      *this, frame, [](const status::Command& e) -> dev::Result<std::optional<float>> { return e.ph; });
}

std::optional<double> PhProbe::get_live(const dev::Accessor& accessor, std::size_t channel) const {
  // The units of the accessor are ignored, as pH has only the one scale.
  if (accessor.variant != dev::AccessorVariant::Ph) return std::nullopt;
  return live_value(channel);
}

}  // namespace kt_devices::ph

kt_types::device::ModelEntry kt_devices::detail::ph_probe_entry() {
  return kt_types::device::model_entry<kt_devices::ph::PhProbe>();
}
