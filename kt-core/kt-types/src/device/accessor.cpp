/*
 * Checks raw accessor codes against a table and turns a controller's output into a device action.
 * AccessorData records the device's kind and size when it is created, so to_action picks the
 * action from that copy and looks the device up in the list only when a pump must reverse.
 */
#include "kt_types/device/accessor.hpp"

#include <cmath>

#include "common/action/system.hpp"
#include "kt_types/device/device.hpp"
#include "kt_types/device/list.hpp"

namespace kt_types::device {

namespace {

using common::device::kinds::Type;

// What one kind code maps to. max_units is inclusive: kind 3 accepts units 0 to 2 and rejects 3.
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

// The pump's live direction as its status byte.
std::uint8_t saturate_u8(double v) {
  // Written as a negation because every comparison with NaN is false. The bounds must come before
  // the cast, which is undefined for values a byte cannot hold; 1.9 gives 1.
  if (!(v > 0)) return 0;  // negative and NaN
  if (v >= 255) return 255;
  return static_cast<std::uint8_t>(v);
}

// A NaN's sign differs from every sign; +0 and -0 differ.
bool sign_changed(std::optional<double> previous, double now) {
  // With no previous output there is nothing to reverse from, so the first output counts as
  // unchanged.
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
  // Valid indexes run from 0 to size - 1, so a device of size 0 rejects every index.
  if (index >= size) return std::unexpected(common::error::Error::custom("Invalid accessor index"));
  return AccessorData{kind, units, device_id, device.kind(), static_cast<std::uint32_t>(size), index};
}

std::expected<Accessor, common::error::Error> AccessorData::to_accessor() const {
  // This bound must precede the table lookup, which uses the kind as its index.
  if (kind >= std::size(kKinds)) return std::unexpected(common::error::Error::custom("Invalid accessor kind"));
  const KindRule& rule = kKinds[kind];
  // For kinds without units the given code is ignored, not rejected: kind 1 with units 9 still
  // succeeds and carries none.
  if (!rule.max_units) return Accessor{rule.variant, std::nullopt};
  if (units > *rule.max_units) return std::unexpected(common::error::Error::custom("Invalid accessor units"));
  return Accessor{rule.variant, units};
}

std::optional<kit::Value> AccessorData::to_action(double output, std::optional<double> previous,
                                                  const DeviceList& devices) const {
  namespace act = common::action;
  // An index outside the recorded size is passed on as no channel.
  const auto channel = index < device_size ? std::optional<std::size_t>(index) : std::nullopt;
  if (device_type == Type::PinchValve)
    return act::pinch_output_action(device_id, device_size, channel, output).to_value();
  if (device_type != Type::PeristalticPump) return std::nullopt;

  // Going from 2.0 to 1.5 only changes the speed; going from 2.0 to -1.5 takes the reversal path
  // below.
  if (!sign_changed(previous, output))
    return act::change_speed_output_action(device_id, device_size, channel, units, output).to_value();
  // A change of sign reverses the pump: start it the other way at the new rate.
  std::optional<double> direction;
  if (auto pump = devices.get(device_id))
    direction = pump->get_live(Accessor{AccessorVariant::PumpDirection, std::nullopt}, index);
  // If the pump is not in the list or reports no direction, no action is produced for this output.
  if (!direction) return std::nullopt;
  return act::start_output_action(device_id, device_size, channel, units, output, saturate_u8(*direction)).to_value();
}

}  // namespace kt_types::device
