// Payloads of the parameter routes: the stored parameters of a user's setup, and the
// window request for a user's two recordable buffers (its reply, ParamsResponseRef, is
// built in db/recordable.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/record.hpp"
#include "kit/value.hpp"
#include "kt_app_lib/web/codec.hpp"

namespace kt_app_lib::web::params {

// One side of the request; `older_than` is accepted and not used.
struct UserParamRequest {
  std::optional<std::int64_t> older_than;
  std::optional<std::uint32_t> end;    // position after the last row wanted
  std::optional<std::uint64_t> limit;  // most rows wanted (50000 when absent)

  friend bool operator==(const UserParamRequest&, const UserParamRequest&) = default;
  static constexpr auto kit_record() {
    return kit::record("UserParamRequest", kit::field("older_than", &UserParamRequest::older_than),
                       kit::field("end", &UserParamRequest::end), kit::field("limit", &UserParamRequest::limit));
  }
};

struct ParamsRequest {
  std::optional<UserParamRequest> device;
  std::optional<UserParamRequest> user;

  friend bool operator==(const ParamsRequest&, const ParamsRequest&) = default;
  static constexpr auto kit_record() {
    return kit::record("ParamsRequest", kit::field("device", &ParamsRequest::device),
                       kit::field("user", &ParamsRequest::user));
  }
};

struct GetUserParamsFromDbRequestPayload {
  ParamsRequest params;
  std::string request_id;

  friend bool operator==(const GetUserParamsFromDbRequestPayload&, const GetUserParamsFromDbRequestPayload&) = default;
  static constexpr auto kit_record() {
    return kit::record("GetUserParamsFromDbRequestPayload",
                       kit::field("params", &GetUserParamsFromDbRequestPayload::params),
                       kit::field("request_id", &GetUserParamsFromDbRequestPayload::request_id));
  }
};

inline constexpr std::uint64_t kDefaultLimit = 50'000;

// The stored parameters of a user's setup, each list in its own JSON form
// (StoredDeviceParamsList and StoredParamsList to_value()).
struct GetUserParamsFromStateResponsePayload {
  kit::Value stored_device_params;
  kit::Value stored_user_params;

  friend bool operator==(const GetUserParamsFromStateResponsePayload&,
                         const GetUserParamsFromStateResponsePayload&) = default;
  static constexpr auto kit_record() {
    using P = GetUserParamsFromStateResponsePayload;
    return kit::record("GetUserParamsFromStateResponsePayload",
                       kit::field("stored_device_params", &P::stored_device_params),
                       kit::field("stored_user_params", &P::stored_user_params));
  }
};

}  // namespace kt_app_lib::web::params
