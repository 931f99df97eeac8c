#include "kt_types/device/accessor.hpp"

#include <cmath>

#include "common/action/action.hpp"
#include "common/action/pump.hpp"
#include "common/action/valve.hpp"
#include "kt_types/device/device.hpp"
#include "kt_types/device/list.hpp"

namespace kt_types::device {

namespace {

using common::device::kinds::Type;

struct KindRule {
  AccessorVariant variant;
  std::optional<std::uint8_t> max_units;  // none: any units, none carried
};

// Indexed by the accessor kind code.
constexpr KindRule kKinds[] = {
    {AccessorVariant::MassFlow, 3},        // 0
    {AccessorVariant::Ph, std::nullopt},   // 1
    {AccessorVariant::Pressure, 4},        // 2
    {AccessorVariant::Temperature, 2},     // 3
    {AccessorVariant::Balance, 5},         // 4
    {AccessorVariant::PumpRate, 4},        // 5
    {AccessorVariant::Reserved7, 3},       // 6
    {AccessorVariant::PumpDirection, std::nullopt},  // 7
    {AccessorVariant::Reserved8, std::nullopt},      // 8
    {AccessorVariant::PinchPosition, std::nullopt},  // 9
    {AccessorVariant::OpticalDensity, 3},  // 10
};

// The peristaltic pump's direction codes.
constexpr std::uint8_t kClockwise = 1;
constexpr std::uint8_t kCounterClockwise = 2;

std::uint8_t saturate_u8(double v) {
  if (!(v > 0)) return 0;  // negative and NaN
  if (v >= 255) return 255;
  return static_cast<std::uint8_t>(v);
}

// A NaN's sign differs from every sign; +0 and -0 differ.
bool sign_changed(std::optional<double> previous, double now) {
  if (!previous) return false;
  if (std::isnan(*previous) || std::isnan(now)) return true;
  return std::signbit(*previous) != std::signbit(now);
}

}  // namespace

std::expected<AccessorData, common::error::Error> AccessorData::new_from_data_and_device(std::uint8_t kind,
                                                                                         std::uint8_t units,
                                                                                         std::uint8_t device_id,
                                                                                         std::uint32_t index,
                                                                                         const Device& device) {
  const std::size_t size = device.size();
  if (index >= size) return std::unexpected(common::error::Error::custom("Invalid accessor index"));
  return AccessorData{kind, units, device_id, device.kind(), static_cast<std::uint32_t>(size), index};
}

std::expected<Accessor, common::error::Error> AccessorData::to_accessor() const {
  if (kind >= std::size(kKinds)) return std::unexpected(common::error::Error::custom("Invalid accessor kind"));
  const KindRule& rule = kKinds[kind];
  if (!rule.max_units) return Accessor{rule.variant, std::nullopt};
  if (units > *rule.max_units) return std::unexpected(common::error::Error::custom("Invalid accessor units"));
  return Accessor{rule.variant, units};
}

std::optional<kit::Value> AccessorData::to_action(double output, std::optional<double> previous,
                                                  const DeviceList& devices) const {
  namespace act = common::action;
  const bool in_range = index < device_size;
  if (device_type == Type::PinchValve) {
    auto command = act::valve::pinch::set_position::ActionCommand::make(device_size);
    if (in_range) command.set(index, {static_cast<float>(output)});
    return act::Action(device_id, act::Code::SetPosition, std::move(command)).to_value();
  }
  if (device_type != Type::PeristalticPump) return std::nullopt;

  const float rate = static_cast<float>(output);
  if (sign_changed(previous, output)) {
    // A change of sign reverses the pump: start it the other way at the new rate.
    std::optional<double> direction;
    if (auto pump = devices.get(device_id))
      direction = pump->get_live(Accessor{AccessorVariant::PumpDirection, std::nullopt}, index);
    if (!direction) return std::nullopt;
    const std::uint8_t reversed = saturate_u8(*direction) == kClockwise ? kCounterClockwise : kClockwise;
    auto command = act::pump::start::ActionCommand::make(device_size);
    if (in_range) command.set(index, act::pump::start::continuous(reversed, units, rate));
    return act::Action(device_id, act::Code::Start, std::move(command)).to_value();
  }
  auto command = act::pump::change_speed::ActionCommand::make(device_size);
  if (in_range) command.set(index, {units, rate});
  return act::Action(device_id, act::Code::ChangeSpeed, std::move(command)).to_value();
}

}  // namespace kt_types::device
