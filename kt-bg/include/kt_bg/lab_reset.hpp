// The lab device list on ResetLabDevices. Every worker that re-creates lab devices after
// a reset (the CAN manager, the serial manager for its workers, the PAL worker) calls
// clear_lab_once with the event it received before it adds anything again. The first call for an event clears the list;
// later calls for the same event do nothing. So the list is emptied exactly once per
// reset, before the first worker re-adds, whichever worker sees the event first and
// whether or not the other workers run, and no worker's new devices are wiped by a
// late clear of another.
//
// Events are told apart by identity: every receiver of one bus event holds the same
// shared object. Safe from any thread; `clear` runs under the gate's own lock, which is
// taken before the list's lock and never the other way round.
#pragma once

#include <functional>

#include "kt_events/events.hpp"

namespace kt_bg {

// Whether this call cleared the list.
bool clear_lab_once(const kt_events::events::EventPtr& reset, const std::function<void()>& clear);

}  // namespace kt_bg
