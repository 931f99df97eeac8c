#include "kt_bg/device_hal/stored_params.hpp"

#include <limits>
#include <optional>

#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "src/log_targets.hpp"

namespace kt_bg::device_hal {

namespace {


// The sample's time: an integer that fits a signed 64-bit number (a float does not).
std::optional<std::int64_t> sample_time(const kit::Value& t) {
  if (t.kind() == kit::Value::Kind::Int) return t.as_int();
  if (t.kind() == kit::Value::Kind::UInt && t.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(t.as_uint());
  return std::nullopt;
}

}  // namespace

void store_device_samples(const kt_param::StoredDeviceParamsList& list,
                          const kt_events::events::DeviceRecordableUpdatedMessage& message) {
  for (const auto& [entry_id, entry] : message.data) {
    if (const auto* samples = entry.samples()) {
      // A device's own samples: keys, integer times and values as the JSON form would
      // give them, with no JSON value built.
      auto guard = list.write();
      auto& device = (*guard)[message.device_id];
      for (const auto& sample : *samples) device[sample.key].insert_or_assign(sample.time, sample.value);
      continue;
    }
    const kit::Value value = entry.to_value();
    if (!value.is_object()) {
      kit::log::error(kTarget, "Unrecognized DeviceRecordableUpdated message: {}", kit::debug(message));
      continue;
    }
    auto guard = list.write();
    auto& device = (*guard)[message.device_id];
    for (const auto& [name, sample] : value.as_object()) {
      auto& series = device[name];
      if (!sample.is_array() || sample.as_array().size() < 2) continue;
      const auto& pair = sample.as_array();
      if (auto t = sample_time(pair[0])) series.insert_or_assign(*t, pair[1]);
    }
  }
}

void store_user_params(const kt_param::StoredParamsList& list, const std::vector<kt_param::Param>& params,
                       std::int64_t now_ms) {
  auto guard = list.write();
  for (const auto& p : params) kt_param::append(*guard, p, now_ms);
}

}  // namespace kt_bg::device_hal
