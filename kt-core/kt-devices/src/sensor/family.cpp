/*
 * Shared helpers of the sensor members, for simulated and real devices. For simulation, one
 * function lists the adjustable parameters of each channel and another applies an edited one,
 * matched by the same key and index. For real devices, a frame is unwrapped from whichever
 * interface carried it, and its set-config reply can then be read for a name. In the other
 * direction, a set-config action becomes a frame response.
 */
#include "kt_devices/sensor/family.hpp"

#include <string>

#include "kt_protocol/command/codes.hpp"

namespace kt_devices::sensor {

namespace {

kit::Value param(std::string display, std::string_view key, std::size_t index, kit::Value value) {
  kit::Object o;
  o.reserve(5);
  o.emplace_back("display", kit::Value(std::move(display)));
  o.emplace_back("key", kit::Value(key));
  o.emplace_back("index", kit::Value(static_cast<std::uint64_t>(index)));
  o.emplace_back("value", std::move(value));
  o.emplace_back("dtype", kit::Value("float"));
  return kit::Value(std::move(o));
}

// JSON may carry a whole number as an integer, so all three numeric kinds are accepted; null, text
// and other kinds give no number.
std::optional<float> number(const kit::Value& v) {
  switch (v.kind()) {
    case kit::Value::Kind::Int: return static_cast<float>(v.as_int());
    case kit::Value::Kind::UInt: return static_cast<float>(v.as_uint());
    case kit::Value::Kind::Float: return static_cast<float>(v.as_float());
    default: return std::nullopt;
  }
}

}  // namespace

// Three entries per channel, in the order value, roc, noise. The index is appended directly to the
// label: name "T" and unit "C" give "T0 value (C)", "T0 ROC (C/s)" and "T0 noise (C)".
kit::Value sim_param_list(Labels labels, std::span<const std::optional<float>> values,
                          std::span<const common::device::sim::Signal> signals) {
  kit::Array out;
  out.reserve(values.size() * 3);
  const std::string unit(labels.unit);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string head = std::string(labels.name) + std::to_string(i);
    // There may be fewer signals than values; such a channel shows zero for roc and noise.
    const auto* s = i < signals.size() ? &signals[i] : nullptr;
    // A channel without a reading is listed with a null value, so it still appears and can be set.
    out.push_back(param(head + " value (" + unit + ")", "value", i,
                        values[i] ? kit::Value::f32(*values[i]) : kit::Value()));
    out.push_back(param(head + " ROC (" + unit + "/s)", "roc", i, kit::Value::f32(s && s->roc ? *s->roc : 0.0f)));
    out.push_back(
        param(head + " noise (" + unit + ")", "noise", i, kit::Value::f32(s && s->noise ? *s->noise : 0.0f)));
  }
  return kit::Value(std::move(out));
}

// Writes through the pointers into the caller's channels, which must outlive the call. A false
// return means that nothing was changed.
bool apply_sim_param(const dev::SimParam& p, std::vector<std::optional<float>*> values,
                     std::span<common::device::sim::Signal> signals) {
  if (!p.index) return false;
  const std::size_t i = *p.index;
  // A channel beyond the count is skipped like any other unusable parameter.
  if (i >= values.size() || i >= signals.size()) return false;
  const auto n = number(p.value);
  if (!n) return false;
  // These keys must match the ones sim_param_list emits, or an edited parameter would be refused.
  if (p.key == "value") *values[i] = *n;
  else if (p.key == "roc") signals[i].roc = *n;
  else if (p.key == "noise") signals[i].noise = *n;
  else return false;
  return true;
}

// A message of none of these four kinds leaves the bytes empty, and the outcome is then the
// parser's.
dev::Result<kt_protocol::protocol::v1::CommandV1> parse_frame(const InterfaceMessage& message) {
  std::span<const std::uint8_t> bytes;
  if (const auto* m = message.get_if<kit::Case<"Can", common::interface::CanMessage>>())
    bytes = m->value.message.data.as_slice();
  else if (const auto* s = message.get_if<kit::Case<"Serial", common::interface::SerialMessage>>())
    bytes = s->value.message.data.as_slice();
  else if (const auto* e = message.get_if<kit::Case<"Ethernet", common::interface::EthernetMessage>>())
    bytes = e->value.message.data.as_slice();
  else if (const auto* p = message.get_if<kit::Case<"Pal", common::interface::ProtocolCommandMessage>>())
    bytes = p->value.data.as_slice();
  auto frame = kt_protocol::protocol::v1::parse_command(bytes);
  if (!frame) return std::unexpected(common::error::Error::protocol(std::move(frame.error())));
  return std::move(*frame);
}

// Two levels of result: an error means the frame could not be decoded, an empty optional that the
// reply was valid but carried no name.
dev::Result<std::optional<std::string>> read_config_name(kt_protocol::protocol::v1::CommandV1& frame) {
  auto cfg = kt_protocol::command::decode<kt_protocol::command::types::common::set_config::Commands>(frame);
  if (!cfg) return std::unexpected(common::error::Error::protocol(std::move(cfg.error())));
  if (!cfg->name) return std::optional<std::string>();
  return std::optional<std::string>(cfg->name->str());
}

// The payload is converted to the generic set-config command list; the device id comes from the
// action, not from base.
dev::Result<dev::ActionResponse> vendor_set_config(const common::device::DeviceBase& base, const kit::Value& action) {
  auto a = act::to_action<act::GenericSetConfig>(action);
  if (!a) return std::unexpected(std::move(a.error()));
  return frame_response(base, act::types::common::set_config::to_commands(a->command), a->device_id,
                        kt_protocol::command::codes::kSetConfig);
}

}  // namespace kt_devices::sensor
