// The payload of the set-simulation-parameters action: per channel an optional triple
// (value, rate of change, noise), each part optional. JSON: an array with one element
// per channel, null or [value, roc, noise] with numbers or nulls.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kit/serde.hpp"

namespace common::action {

struct SetSimParamCommandT {
  std::optional<float> value;
  std::optional<float> roc;
  std::optional<float> noise;
  friend bool operator==(const SetSimParamCommandT&, const SetSimParamCommandT&) = default;
};

// One optional triple per channel, index = channel number.
using SetSimParamCommands = std::vector<std::optional<SetSimParamCommandT>>;

}  // namespace common::action

namespace kit {

// A tuple struct: only an array of exactly three numbers or nulls. Fewer elements fail
// with "invalid length n, expected tuple struct SetSimParamCommandT with 3 elements",
// more with "... expected fewer elements in array".
template <>
struct Codec<common::action::SetSimParamCommandT> {
  static Status read(const Value& v, common::action::SetSimParamCommandT& out);
  static Value write(const common::action::SetSimParamCommandT& t);
  static void debug(std::string& out, const common::action::SetSimParamCommandT& t);
};

}  // namespace kit
