// Fixed sets of mock devices for the physical lab, for trying the system without the
// hardware: loading one clears the lab's setup and announces each device of the set on
// the bus, as devices found on a bus are announced.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kt_app_lib/state.hpp"
#include "kt_events/events.hpp"

namespace kt_app_lib::state::mock {

// The set, by its number.
enum class MockLabSetup : std::uint8_t { Set0 = 0, Set1 = 1, Set2 = 2, Set3 = 3, Set4 = 4, Set5 = 5 };

// The set of a number 0 to 5; none for any other.
std::optional<MockLabSetup> from_number(std::uint64_t n);

// One AddDeviceMessage per device of the set, in the order of its table: the lab's
// devices (set 4's device is user 1's), recording from the start as `default_record`
// says, no parent and no stored configuration. Sets 0 to 3 give the ids 1..n in a new
// random order each time; sets 4 and 5 use id 1.
std::vector<kt_events::events::AddDeviceMessage> to_add_device_messages(MockLabSetup set, const AppStateInner& state);

}  // namespace kt_app_lib::state::mock
