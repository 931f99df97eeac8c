/*
 * Collects the points of a stream as samples sorted by key and sends them as one event under the
 * device's id. A stream without points sends nothing, and a failed send is logged rather than
 * reported to the caller.
 */
#include "kt_types/recordable_update.hpp"

#include <algorithm>
#include <map>
#include <type_traits>
#include <utility>

#include "kit/log.hpp"

namespace kt_types::recordable {

namespace {

using kt_events::events::RecordedSample;

// The value to_json() writes: floats widened to f64 (null when not finite), integers
// unsigned.
template <class T>
kit::Value sample_value(const T& value) {
  if constexpr (std::is_floating_point_v<T>) return kit::to_value(static_cast<double>(value));
  else return kit::Value(static_cast<std::uint64_t>(value));
}

// Counts set fields, not entries: two entries with one and three points give 4.
template <class Entry>
std::size_t count_points(const std::vector<Entry>& stream) {
  std::size_t n = 0;
  for (const auto& entry : stream)
    kit::for_each_field<Entry>([&](const auto& f, auto) { n += f.get(entry).has_value() ? 1 : 0; });
  return n;
}

template <class Entry>
std::vector<RecordedSample> samples_of(const std::vector<Entry>& stream) {
  std::vector<RecordedSample> out;
  // The exact count is reserved, at the price of a second walk, so the vector does not grow while
  // it is filled.
  out.reserve(count_points(stream));
  for (std::size_t i = 0; i < stream.size(); ++i) {
    kit::for_each_field<Entry>([&](const auto& f, auto) {
      const auto& point = f.get(stream[i]);
      if (!point) return;
      // s points into out and is filled before the next emplace_back, which could otherwise
      // invalidate it.
      RecordedSample& s = out.emplace_back();
      s.key = f.name;
      // The index is the entry's place in the stream, so skipped points leave gaps and the keys
      // match those of to_json().
      kit::append_integer(s.key, std::uint64_t{i});
      s.time = point->time;
      s.value = sample_value(point->value);
    });
  }
  // The keys of a generic JSON object are in byte order: "c0", "c1", "c10", "c2".
  std::sort(out.begin(), out.end(), [](const RecordedSample& a, const RecordedSample& b) { return a.key < b.key; });
  return out;
}

}  // namespace

std::vector<RecordedSample> recorded_samples(const RecordableStream& stream) {
  return std::visit(
      [](const auto& c) -> std::vector<RecordedSample> {
        using C = std::remove_cvref_t<decltype(c)>;
        // Gives an empty list where to_json() gives null.
        if constexpr (!C::has_payload) return {};
        else return samples_of(c.value);
      },
      stream.as_variant());
}

void update_recordable_from_stream(const RecordableStream& stream, const common::device::DeviceBase& base,
                                   kt_events::events::Sender sender) {
  // Most updates let no point through; they stop here at the cost of the walk.
  if (!stream.has_data()) return;
  kt_events::events::RecordedValues data;
  // The map holds this one device; it is moved into the event together with the user and device
  // ids.
  data.insert_or_assign(base.device_id, kt_events::events::RecordedEntry(recorded_samples(stream)));
  kt_events::events::GlobalEvent event(kt_events::events::DeviceRecordableUpdated{
      kt_events::events::DeviceRecordableUpdatedMessage{base.user_id, base.device_id, std::move(data)}});
  if (auto sent = sender.send(std::move(event)); !sent) {
    kit::log::error("kt_types::recordable", "Error sending GlobalEvent::DeviceRecordableUpdated event: {}",
                    kit::debug(sent.error()));
  }
}

}  // namespace kt_types::recordable
