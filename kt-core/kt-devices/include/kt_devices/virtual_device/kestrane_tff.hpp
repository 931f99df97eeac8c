// The TFF set-up's side of its children's actions: a user commands each child on its
// own, but the real device takes commands only for the whole set-up, as its combined
// configuration (code 1) and action (code 256) payloads, each with one entry per child.
// Every action on a child becomes at most one such frame, addressed to the set-up and
// sent on the set-up's interface, with only that child's entry filled in.
//
// The child has already handled the action itself (the dispatcher runs it first and
// returns its error); these functions never change the set-up or the child.
#pragma once

#include <cstdint>

#include "kit/value.hpp"
#include "kt_devices/balance/action.hpp"
#include "kt_devices/pressure/action.hpp"
#include "kt_devices/pump/peristaltic/action.hpp"
#include "kt_devices/valve/pinch/action.hpp"
#include "kt_types/device/device.hpp"

namespace kt_devices::virtual_device {
class VirtualDevice;
}  // namespace kt_devices::virtual_device

namespace kt_devices::virtual_device::types::kestrane_tff::action {

namespace dev = kt_types::device;

// The routing, for a set-up configured as TFF: the child's position k = child id -
// set-up id (1..3 pumps, 4 pressure transducer, 5 balance, 6 pinch valve), the action
// read as an action of that child's kind (set-config in the form the set-up's children
// have: MasterFlex, SciLog, Ohaus, Kestrane), then the kind's handler below.
// A missing or non-integer "action", or a child id that is not the set-up's id plus 1
// to 6: InvalidAction with the action written out as JSON.
dev::Result<dev::ActionResponse> handle_action(const VirtualDevice& setup, const kit::Value& action,
                                               std::uint8_t child_id);

namespace pump {
// k = 1..3. SetConfig (MasterFlex): code 1 with pump entry k {name, channel 1's static
// settings, channel 1's scaling}. Start: code 256 with pump entry k running channel 1's
// start command. Stop with channel 1 = 1: pump entry k stopping; otherwise no frame.
// ChangeSpeed with a channel 1: pump entry k running at that rate; otherwise no frame.
// SetCalibration, UpdateRecord and other set-config forms are refused.
dev::Result<dev::ActionResponse> handle_action(const VirtualDevice& setup, std::uint8_t k,
                                               const kt_devices::pump::peristaltic::action::Action& action);
}  // namespace pump

namespace pressure_transducer {
// The set-up never commands its pressure transducer: every action, no frame.
dev::Result<dev::ActionResponse> handle_action(const VirtualDevice& setup,
                                               const kt_devices::pressure::transducer::action::Action& action);
}  // namespace pressure_transducer

namespace balance {
// SetConfig (Ohaus): code 1 with the balance's name. Tare and Zero: code 256 with the
// balance flags of channels 1..3 whose entry is 1 (false tare, true zero). The others
// are refused.
dev::Result<dev::ActionResponse> handle_action(const VirtualDevice& setup,
                                               const kt_devices::balance::action::Action& action);
}  // namespace balance

namespace pinch_valve {
// SetConfig (Kestrane): code 1 with the valve's name. SetPosition: code 256 with the
// valve entry set to channel 1's position (absent without one). UpdateRecord and other
// set-config forms are refused.
dev::Result<dev::ActionResponse> handle_action(const VirtualDevice& setup,
                                               const kt_devices::valve::pinch::action::Action& action);
}  // namespace pinch_valve

}  // namespace kt_devices::virtual_device::types::kestrane_tff::action
