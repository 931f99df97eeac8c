// Writing recorded values into a user's stored parameter series: the device samples
// that devices publish as DeviceRecordableUpdated, and the user parameters that the
// handlers publish as UserRecordableUpdated. The housekeeping worker drains both series
// into the recordable buffers.
//
// Locks: each call takes the list's write lock itself (the device list once per entry
// of the message's data, the user list once for the whole batch) and nothing else.
#pragma once

#include <cstdint>
#include <vector>

#include "kt_events/events.hpp"
#include "kt_param/params.hpp"

namespace kt_bg::device_hal {

// Every entry of `data` must be a JSON object of stream keys, each member an array
// [time, value, ...]; the value is stored under the member's name at that time (a
// later sample of the same time replaces an earlier one). A time that is no integer
// in the signed 64-bit range, or an array shorter than two, is skipped silently (its
// name still gets its series). An entry that is not an object is logged
// ("Unrecognized DeviceRecordableUpdated message: ...") and skipped. An entry of samples
// (what a device's record step sends) is stored the same way, with no JSON value built.
void store_device_samples(const kt_param::StoredDeviceParamsList& list,
                          const kt_events::events::DeviceRecordableUpdatedMessage& message);

// Each parameter's value at its own time stamp, or at `now_ms` when it has none; the
// whole batch under one write lock.
void store_user_params(const kt_param::StoredParamsList& list, const std::vector<kt_param::Param>& params,
                       std::int64_t now_ms);

}  // namespace kt_bg::device_hal
