/*
 * Implements the parts particular to a pressure transducer. Live values are held in torr: status
 * entries are converted on the way in, and get_live converts to the requested unit on the way out.
 * The only action of its own is the tare, which succeeds only in simulation.
 */
#include "kt_devices/pressure.hpp"

#include <array>

#include "kt_protocol/command/sensor.hpp"
#include "sensor/status.hpp"
#include "model_entries.hpp"

namespace kt_devices::pressure::transducer {

namespace dev = kt_types::device;
namespace act = common::action;
namespace status = kt_protocol::command::pressure::transducer::status;

namespace {
// A value in torr times this factor is the value in the unit of that code.
constexpr std::array<float, 5> kFromTorr{1.0f, 0.0193368f, 0.00131579f, 133.322f, 0.00133322f};
}  // namespace

Inner::Defaults PressureTransducer::new_channel() {
  Inner::Defaults d;
  d.recorded.torr = sensor::recordable();
  d.emulated.signal = sensor::signal(0.1f, -8000.0f, 8000.0f);
  return d;
}

// The outer case names the vendor and the inner one its configuration, which has one entry per
// channel.
Config Config::vendor(std::size_t channels) {
  types::scilog::config::SciLog scilog;
  scilog.config.resize(channels);
  return kit::Case<"SciLog", types::scilog::config::Config>{
      types::scilog::config::Config(kit::Case<"SciLog", types::scilog::config::SciLog>{std::move(scilog)})};
}

dev::Result<dev::ActionResponse> PressureTransducer::own_action(act::Code code, const kit::Value& action) {
  if (code != act::Code::Tare) return std::unexpected(act::invalid_action(action));
  auto a = act::to_action<act::pressure::transducer::tare::ActionCommand>(action);
  if (!a) return std::unexpected(std::move(a.error()));
  // A malformed tare fails above with the reader's error; a well-formed one for a transducer that
  // is not simulated is refused here as an invalid action.
  if (!simulated()) return std::unexpected(act::invalid_action(action));
  return dev::ActionResponse{};
}

dev::Result<void> PressureTransducer::read_status(kt_protocol::protocol::v1::CommandV1& frame) {
  return sensor::read_status<status::Commands>(*this, frame, [](const status::Command& e) {
    // The table converts the unit of each entry to torr, the reverse direction of kFromTorr. The
    // last argument names the error for a unit that is not recognized.
    return sensor::in_units<"Pressure">(e, status::torr_per_unit, "UnrecognizedPressureUnits");
  });
}

std::optional<double> PressureTransducer::get_live(const dev::Accessor& accessor, std::size_t channel) const {
  if (accessor.variant != dev::AccessorVariant::Pressure) return std::nullopt;
  // No units means code 0, plain torr.
  const std::uint8_t units = accessor.units.value_or(0);
  auto v = live_value(channel);
  // The range check must come before the table is indexed. A stored 760 gives about 14.7 for code
  // 1, while code 5 gives nothing.
  if (!v || units >= kFromTorr.size()) return std::nullopt;
  return static_cast<double>(static_cast<float>(*v) * kFromTorr[units]);
}

}  // namespace kt_devices::pressure::transducer

kt_types::device::ModelEntry kt_devices::detail::pressure_transducer_entry() {
  return kt_types::device::model_entry<kt_devices::pressure::transducer::PressureTransducer>();
}
