// The simulated syringes: each tick moves a running plunger by the volume pumped since
// the previous tick and ends a run at the end of the stroke or at its target.
#include <algorithm>
#include <chrono>

#include "kt_devices/pump/syringe/pump.hpp"

namespace kt_devices::pump::syringe {

using common::error::Error;

// Messages other than a simulation tick change nothing and give an empty outcome. Position is a
// fraction of the stroke: infusing lowers it towards 0, withdrawing raises it towards 1.
dev::Result<dev::UpdateOutcome> Pump::update_sim(const common::interface::InterfaceMessage& message) {
  const auto* tick = message.get_if<kit::Case<"Sim", common::interface::Instant>>();
  if (tick == nullptr) return dev::UpdateOutcome{};
  ensure_emulated();
  const auto now = tick->value;
  for (std::size_t k = 0; k < inner.live.size(); ++k) {
    Live& l = inner.live[k];
    if (l.status != 1 && l.status != 2) continue;  // stopped and paused channels stand still
    auto& ticker = inner.emulated[k];
    std::int64_t elapsed_ms = 0;
    // The first tick of a channel has no earlier instant, and a clock that has not advanced counts
    // as zero, so the plunger never moves backwards.
    if (ticker.last && now.at > ticker.last->at)
      elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.at - ticker.last->at).count();
    const float ul = l.ul_min * static_cast<float>(elapsed_ms) / 60000.0f;
    // At 600 uL/min, 500 ms pump 5 uL, which is 0.005 of a 1000 uL syringe.
    const float delta = ul / syringe_volume_ul(k);
    const bool infusing = l.status == 1;
    l.position += infusing ? -delta : delta;
    if (l.mode == 0) {
      // Tested before the clamp, which would hide the overshoot. Landing exactly on 0 or 1 does
      // not end the run; the next move past it does.
      const bool ended = infusing ? l.position < 0.0f : l.position > 1.0f;
      l.position = std::clamp(l.position, 0.0f, 1.0f);
      ticker.last = now;
      if (ended) {
        l.ul_min = 0;
        l.status = 0;
      }
    } else if (l.mode == 1) {
      // Mode 1 also stops on equality with the target, and at either end of the stroke if that
      // comes first.
      const bool reached = infusing ? (l.position < 0.0f || !(l.position > l.position_target))
                                    : (l.position > 1.0f || !(l.position < l.position_target));
      ticker.last = now;
      if (reached) {
        // The plunger is put on the target, not where the tick carried it: infusing from 0.251 to
        // a target of 0.25 with a step of 0.005 passes it at 0.246 and is set to 0.25.
        l.position = std::clamp(l.position_target, 0.0f, 1.0f);
        l.ul_min = 0;
        l.status = 0;
      } else {
        l.position = std::clamp(l.position, 0.0f, 1.0f);
      }
    } else {
      // Only a running channel reaches this check; the channels after it are not advanced in this
      // tick.
      return std::unexpected(Error::protocol_device(
          kt_protocol::device::pump::Error(kit::Case<"InvalidMode", std::uint8_t>{l.mode})));
    }
  }
  return dev::UpdateOutcome{};
}

dev::Result<dev::UpdateOutcome> Pump::update(const common::interface::InterfaceMessage& message) {
  return is_sim() ? update_sim(message) : update_tricontinent(message);
}

}  // namespace kt_devices::pump::syringe
