/*
 * Keeps every balance weight in grams and converts at the edges: status frames are turned into
 * grams on the way in, and get_live divides by the requested unit's factor on the way out. Tare
 * and Zero share one command type. With a simulated balance they both set the live value to 0 at
 * once; otherwise they only build a frame, and live values change when a status is read.
 */
#include "kt_devices/balance.hpp"

#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/sensor.hpp"
#include "sensor/status.hpp"
#include "model_entries.hpp"

namespace kt_devices::balance {

namespace dev = kt_types::device;
namespace act = common::action;
namespace codes = kt_protocol::command::codes;
namespace status = kt_protocol::command::balance::status;

Inner::Defaults Balance::new_channel() {
  Inner::Defaults d;
  d.recorded.grams = sensor::recordable();
  d.emulated.signal = sensor::signal(0.1f, -8000.0f, 8000.0f);
  return d;
}

dev::Result<dev::ActionResponse> Balance::own_action(act::Code code, const kit::Value& action) {
  if (code != act::Code::Tare && code != act::Code::Zero) return std::unexpected(act::invalid_action(action));
  auto a = act::to_action<act::balance::tare::ActionCommand>(action);
  if (!a) return std::unexpected(std::move(a.error()));
  if (!simulated()) {
    // The frame carries at most one entry per channel, so a longer list is cut. The simulated path
    // below answers such a list with invalid_index instead.
    auto list = a->command.to_commands();
    list.truncate(size());
    const std::uint16_t wire = code == act::Code::Tare ? codes::kTare : codes::kZero;
    return sensor::frame_response(inner.base, list, a->device_id, wire);
  }
  const auto& entries = a->command.commands.commands;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i >= size()) return std::unexpected(common::device::error::Error::invalid_index(size()));
    // An absent entry, or one whose tare is not 1, leaves its channel as it is.
    if (entries[i] && entries[i]->command.tare == 1) inner.live[i].grams = 0.0f;
  }
  return dev::ActionResponse{};
}

dev::Result<void> Balance::read_status(kt_protocol::protocol::v1::CommandV1& frame) {
  return sensor::read_status<status::Commands>(*this, frame, [](const status::Command& e) {
    return sensor::in_units<"Balance">(e, status::grams_per_unit, "UnrecognizedWeightUnits");
  });
}

// Without a unit in the accessor, code 0 is looked up. With a factor of 1000 grams per unit, a
// live 500 g reads as 0.5. A unit without a factor gives no value, as does a channel without one.
std::optional<double> Balance::get_live(const dev::Accessor& accessor, std::size_t channel) const {
  if (accessor.variant != dev::AccessorVariant::Balance) return std::nullopt;
  const auto factor = status::grams_per_unit(accessor.units.value_or(0));
  auto v = live_value(channel);
  if (!v || !factor) return std::nullopt;
  return static_cast<double>(static_cast<float>(*v) / *factor);
}

}  // namespace kt_devices::balance

kt_types::device::ModelEntry kt_devices::detail::balance_entry() {
  return kt_types::device::model_entry<kt_devices::balance::Balance>();
}
