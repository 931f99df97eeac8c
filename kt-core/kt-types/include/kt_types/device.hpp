// Simulation parameters: the current value, rate of change and noise of each simulated
// channel, as read and written over HTTP and as made from a set-simulation-parameters
// action.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/action/sim_params.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kit/value.hpp"

namespace kt_types::device {

// JSON: every key always written ("display" and "index" null when absent). Written as
// a generic JSON value (kit::to_value(...).dump()), its keys come out sorted: "display",
// "dtype", "index", "key", "value". Read by kit's record rules: "key", "value" and
// "dtype" required (reported in that order), "display" and "index" optional; the array
// form is "struct SimParam with 5 elements".
struct SimParam {
  std::optional<std::string> display;  // label shown to the user
  std::string key;                     // "value", "roc" or "noise"
  std::optional<std::uint32_t> index;  // channel, from 0
  kit::Value value;                    // a JSON number in every list the system builds
  std::string dtype;                   // "float" in every list the system builds

  friend bool operator==(const SimParam&, const SimParam&) = default;
  static constexpr auto kit_record() {
    return kit::record("SimParam", kit::field("display", &SimParam::display), kit::field("key", &SimParam::key),
                       kit::field("index", &SimParam::index), kit::field("value", &SimParam::value),
                       kit::field("dtype", &SimParam::dtype));
  }
};

// One record per present part of each channel's triple, in channel order and within a
// channel in the order value, roc, noise: `display` absent, `index` the channel, `value`
// the part as a JSON number widened to f64 (null when not finite), `dtype` "float".
// Null entries give nothing.
std::vector<SimParam> into_sim_params(common::action::SetSimParamCommands commands);

}  // namespace kt_types::device
