/*
 * Reads and writes SetSimParamCommandT as a JSON array of exactly three optional floats. The order
 * value, roc, noise is the format itself, so read, write and debug must agree on it.
 */
#include "common/action/sim_params.hpp"

#include <cmath>

namespace kit {
namespace {

constexpr const char* kExpecting = "tuple struct SetSimParamCommandT with 3 elements";

Value part(const std::optional<float>& f) {
  // JSON has no NaN or infinity, so both go out as null, just like an absent number.
  if (!f || !std::isfinite(*f)) return Value();
  return Value::f32(*f);
}

}  // namespace

Status Codec<common::action::SetSimParamCommandT>::read(const Value& v, common::action::SetSimParamCommandT& out) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "tuple struct SetSimParamCommandT"));
  const auto& items = v.as_array();
  std::optional<float>* parts[] = {&out.value, &out.roc, &out.noise};
  for (std::size_t i = 0; i < 3; ++i) {
    // Length is tested as the loop advances, so a bad first element is reported before a missing
    // third one. Two good elements give a length error with 2.
    if (i >= items.size()) return std::unexpected(invalid_length(i, kExpecting));
    // Parts read before a failure have already been stored in out.
    if (auto s = Codec<std::optional<float>>::read(items[i], *parts[i]); !s) return s;
  }
  if (items.size() > 3) return std::unexpected(extra_element(items.size(), items[3]));
  return {};
}

Value Codec<common::action::SetSimParamCommandT>::write(const common::action::SetSimParamCommandT& t) {
  return Value(Array{part(t.value), part(t.roc), part(t.noise)});
}

void Codec<common::action::SetSimParamCommandT>::debug(std::string& out, const common::action::SetSimParamCommandT& t) {
  out += "SetSimParamCommandT(";
  Codec<std::optional<float>>::debug(out, t.value);
  out += ", ";
  Codec<std::optional<float>>::debug(out, t.roc);
  out += ", ";
  Codec<std::optional<float>>::debug(out, t.noise);
  out += ')';
}

}  // namespace kit
