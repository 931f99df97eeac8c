// Payloads of the device routes: adding a simulated device to a user's setup, and reading
// and changing a device's simulation parameters. The parameter replies carry
// DeviceList::get_sim_params's value as the reply data itself (null when the device is
// absent or has none); there is no wrapper record.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kit/record.hpp"
#include "kt_app_lib/web/codec.hpp"
#include "kt_app_lib/web/query.hpp"
#include "kt_types/device.hpp"

namespace kt_app_lib::web::devices {

struct AddDeviceRequestPayload {
  std::string type;  // the device kind name

  friend bool operator==(const AddDeviceRequestPayload&, const AddDeviceRequestPayload&) = default;
  static constexpr auto kit_record() {
    return kit::record("AddDeviceRequestPayload", kit::field("type", &AddDeviceRequestPayload::type));
  }
};

// The URL query of the parameter read: ?device_id=<0..255>.
struct GetSimParamsPayload {
  std::uint8_t device_id = 0;

  friend bool operator==(const GetSimParamsPayload&, const GetSimParamsPayload&) = default;
  static constexpr auto kit_record() {
    return kit::record("GetSimParamsPayload", kit::field("device_id", &GetSimParamsPayload::device_id));
  }
};
std::expected<GetSimParamsPayload, query::QueryError> read_get_sim_params(std::string_view query);

struct UpdateSimParamsPayload {
  std::uint8_t device_id = 0;
  std::vector<kt_types::device::SimParam> params;

  friend bool operator==(const UpdateSimParamsPayload&, const UpdateSimParamsPayload&) = default;
  static constexpr auto kit_record() {
    return kit::record("UpdateSimParamsPayload", kit::field("device_id", &UpdateSimParamsPayload::device_id),
                       kit::field("params", &UpdateSimParamsPayload::params));
  }
};

}  // namespace kt_app_lib::web::devices
