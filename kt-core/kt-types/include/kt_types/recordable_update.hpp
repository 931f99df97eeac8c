// Sending a device update's recordable points on the bus.
#pragma once

#include <vector>

#include "common/device/base.hpp"
#include "kt_events/events.hpp"
#include "kt_types/recordable.hpp"

namespace kt_types::recordable {

// The stream's points as recorded samples, keys in byte order: the members of
// stream.to_json() (null or an empty object give none), without building that value.
std::vector<kt_events::events::RecordedSample> recorded_samples(const RecordableStream& stream);

// Called once per device update, after the device's own update succeeded, on the task
// that holds the device exclusively. A stream without any point sends nothing and logs
// nothing (no samples, map or event is made). Otherwise one
// GlobalEvent::DeviceRecordableUpdated is broadcast with the device's owner, its id and
// data {device id: the stream's samples}. Failures are logged (target
// "kt_types::recordable") and dropped: the update itself still counts as successful.
// The sender is released when this returns; the stream stays the caller's.
void update_recordable_from_stream(const RecordableStream& stream, const common::device::DeviceBase& base,
                                   kt_events::events::Sender sender);

}  // namespace kt_types::recordable
