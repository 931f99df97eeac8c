/*
 * Flattens per-channel simulation commands into a list of single parameters, one for each part
 * that is set.
 */
#include "kt_types/device.hpp"

#include "common/device/sim.hpp"

namespace kt_types::device {

std::vector<SimParam> into_sim_params(common::action::SetSimParamCommands commands) {
  using common::device::sim::SimParamKey;
  std::vector<SimParam> params;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto& triple = commands[i];
    // An empty slot is skipped but still counts: if only slot 2 is set, with a value and a noise,
    // the result is two entries, both with index 2, value first.
    if (!triple) continue;
    const std::pair<SimParamKey, const std::optional<float>*> parts[] = {
        {SimParamKey::Value, &triple->value}, {SimParamKey::Roc, &triple->roc}, {SimParamKey::Noise, &triple->noise}};
    for (const auto& [key, part] : parts) {
      if (!*part) continue;
      params.push_back(SimParam{std::nullopt, std::string(common::device::sim::as_str(key)),
                                static_cast<std::uint32_t>(i),
                                kit::to_value(static_cast<double>(**part)), "float"});
    }
  }
  return params;
}

}  // namespace kt_types::device
