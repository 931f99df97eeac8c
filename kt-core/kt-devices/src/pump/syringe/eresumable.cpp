// Emergency stop and resumption: the first stop keeps the live list; the user is then
// asked, channel by channel, which runs to restart, and the chosen ones become one
// start action. A finite run resumes for the volume it had left.
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "common/action/action.hpp"
#include "kt_devices/pump/syringe/pump.hpp"
#include "kt_protocol/device/pump.hpp"
#include "../rate_text.hpp"

namespace kt_devices::pump::syringe {

namespace act = common::action;
namespace pp = kt_protocol::device::pump;

namespace {

// The snapshot read against the pump as it is now: the question and the resume action
// cover the current channels (one added after the stop has nothing to resume, one cut
// since is not asked about), and the remaining volume of a run is measured with the
// syringe the channel has now.
struct Resume {
  const std::vector<Live>& snapshot;
  const std::vector<Static>& stat;
  std::size_t channels;

  const Live* entry(std::size_t k) const { return k < snapshot.size() ? &snapshot[k] : nullptr; }

  float remaining_ul(std::size_t k) const {
    if (k >= stat.size()) return 0.0f;
    return std::fabs(snapshot[k].position_target - snapshot[k].position) * stat[k].syringe_volume_ul;
  }

  std::optional<kt_types::recipe::RecipeStatusPayloadMessage> get_eresume_actions(
      const common::device::DeviceBase& base) const {
    kt_types::recipe::RecipeStatusPayloadMessage m;
    m.name = base.name_string();
    m.device_id = base.device_id;
    for (std::size_t i = 0; i < channels; ++i) {
      const Live* l = entry(i);
      const bool running = l != nullptr && (l->status == 1 || l->status == 2) && l->mode <= 1;
      if (!running) {
        m.messages.push_back(fmt::format("Pump {}: No action.", i));
        m.actions.push_back(0);
        continue;
      }
      const auto mode = pp::to_string(static_cast<pp::Mode>(l->mode));
      const auto status = pp::syringe::to_string(static_cast<pp::syringe::Status>(l->status));
      const std::string rate = rate_text(l->ul_min);
      if (l->mode == 0)
        m.messages.push_back(fmt::format("Pump {}: Resume {} {} operation at {} uL/min.", i, mode, status, rate));
      else
        m.messages.push_back(fmt::format("Pump {}: Resume {} {} operation at {} uL/min for {:.4f} uL.", i, mode,
                                         status, rate, remaining_ul(i)));
      m.actions.push_back(1);
    }
    return m;
  }

  std::vector<kit::Value> do_eresume_actions(const common::device::DeviceBase& base,
                                             std::optional<dev::ResumeSelection> selection) const {
    if (!selection) return {};
    auto command = act::pump::start::ActionCommand::make(channels);
    for (std::size_t k = 0; k < channels && k < selection->size(); ++k) {
      const Live* l = entry(k);
      if (l == nullptr || !(*selection)[k]) continue;
      if (l->mode == 0) command.set(k, {0, l->status, 0, l->ul_min, std::nullopt, std::nullopt});
      else if (l->mode == 1) command.set(k, {1, l->status, 0, l->ul_min, remaining_ul(k), std::uint8_t{0}});
    }
    return {act::Action(base.device_id, act::Code::Start, std::move(command)).to_value()};
  }
};
static_assert(dev::Eresumable<Resume>);

}  // namespace

void Pump::estop() {
  if (!inner.cached) inner.cached = Snapshot{inner.live};
  if (inner.base.user_id.is_lab()) return;  // a lab pump's board reports its own stop
  for (Live& l : inner.live) {
    l.status = 0;
    l.ul_min = 0;
  }
}

std::optional<kt_types::recipe::RecipeStatusPayloadMessage> Pump::get_eresume_actions() const {
  if (!inner.cached) return std::nullopt;
  return Resume{inner.cached->live, inner.stat, inner.live.size()}.get_eresume_actions(inner.base);
}

std::vector<kit::Value> Pump::do_eresume_actions(std::optional<dev::ResumeSelection> selection) {
  if (!inner.cached) return {};
  return Resume{inner.cached->live, inner.stat, inner.live.size()}.do_eresume_actions(inner.base, std::move(selection));
}

}  // namespace kt_devices::pump::syringe
