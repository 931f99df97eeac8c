#include "kt_types/recordable_update.hpp"

#include <map>
#include <utility>

#include "kit/log.hpp"

namespace kt_types::recordable {

void update_recordable_from_stream(RecordableStream stream, const common::device::DeviceBase& base,
                                   kt_events::events::Sender sender) {
  // Most updates let no point through; they stop here at the cost of the walk.
  if (!stream.has_data()) return;
  auto json = stream.to_json();
  if (!json) {
    kit::log::error("kt_types::recordable", "Error converting DeviceRecordable stream to JSON {}",
                    kit::debug(json.error()));
    return;
  }
  std::map<std::uint8_t, kit::Value> data;
  data.emplace(base.device_id, std::move(*json));
  kt_events::events::GlobalEvent event(kt_events::events::DeviceRecordableUpdated{
      kt_events::events::DeviceRecordableUpdatedMessage{base.user_id, base.device_id, std::move(data)}});
  if (auto sent = sender.send(std::move(event)); !sent) {
    kit::log::error("kt_types::recordable", "Error sending GlobalEvent::DeviceRecordableUpdated event: {}",
                    kit::debug(sent.error()));
  }
}

}  // namespace kt_types::recordable
