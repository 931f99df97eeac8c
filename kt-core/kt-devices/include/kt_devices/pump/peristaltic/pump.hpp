// The peristaltic pump (kind 0, "peristaltic_pump"): one or more pump heads driven
// simulated, by a MasterFlex pump through the analogue interface, or by the
// instrument's own stepper motor.
//
// A simulated pump changes its live state inside handle_action() and advances running
// channels on every simulation tick; a real pump turns each command action into one
// protocol v1 frame for its board and takes its live state from the board's replies.
// The first emergency stop keeps a snapshot of the live list, from which the user is
// offered to resume each channel that ran.
//
// Every operation runs under the device's registry guard (see kt_types/device).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/action/pump.hpp"
#include "common/device/interface.hpp"
#include "common/device/kinds.hpp"
#include "kt_devices/pump/peristaltic/types.hpp"
#include "kt_events/events.hpp"
#include "kt_types/device/device_t.hpp"
#include "kt_types/recordable.hpp"

namespace kt_devices::pump::peristaltic {

namespace dev = kt_types::device;

using Inner = dev::DeviceT<Live, Static, kt_types::recordable::pump::peristaltic::RecordableSet, Emulated, Config,
                           Cached>;

class Pump final : public dev::DeviceModel<Pump, Inner> {
 public:
  static constexpr common::device::kinds::Type kKind = common::device::kinds::Type::PeristalticPump;

  // What a new or appended channel starts with: everything 0, recordables on change
  // and switched off.
  static Inner::Defaults new_channel();

  // A pump of `channels` channels on `interface`. Drive 0 is the stepper motor, 1 the
  // MasterFlex analogue interface, 2 (or a simulated interface) the simulated drive.
  static Pump make(std::uint32_t channels, common::interface::Interface interface, std::int16_t drive);
  // From an add-device message: the mapping's variant 0 or 1 is the drive, any other 2.
  static dev::DeviceObj create(const kt_events::events::AddDeviceMessage& message);

  dev::Result<dev::ActionResponse> handle_action(const kit::Value& action, std::uint8_t target) override;
  dev::Result<dev::UpdateOutcome> update(const common::interface::InterfaceMessage& message) override;
  std::optional<kt_types::recordable::RecordableStream> to_recordable_stream(std::int64_t now_ms) override;
  void estop() override;
  std::optional<kt_types::recipe::RecipeStatusPayloadMessage> get_eresume_actions() const override;
  std::vector<kit::Value> do_eresume_actions(std::optional<dev::ResumeSelection> selection) override;
  std::optional<double> get_live(const dev::Accessor& accessor, std::size_t channel) const override;

  // The local effect of a start list (also of a board's start echo): checks each entry,
  // sets mode and, for a finite run, the target; a simulated pump also starts the
  // channel. An entry for a missing channel stops with InvalidIndex; earlier entries
  // stay applied.
  dev::Result<void> update_from_start_action_command(const common::action::pump::start::ActionCommand& command);
  // Simulated: a present 1 stops the channel. Real: only the list length is checked.
  dev::Result<void> update_from_stop_action_command(const common::action::pump::stop::ActionCommand& command);
  // Sets the rate of each listed channel; the status is left as it is.
  dev::Result<void> update_from_change_speed_action_command(
      const common::action::pump::change_speed::ActionCommand& command);

 private:
  dev::Result<dev::UpdateOutcome> update_sim(const common::interface::InterfaceMessage& message);
  dev::Result<dev::UpdateOutcome> update_board(const common::interface::InterfaceMessage& message);
};

}  // namespace kt_devices::pump::peristaltic
