/*
 * Reads the sim parameter query and instantiates the codec templates for the device payloads, so
 * that other source files can link to them. GetSimParamsPayload gets only a writer here, as its
 * reader works on query text.
 */
#include "kt_app_lib/web/devices.hpp"

#include "codec_impl.hpp"
#include "query_impl.hpp"

namespace kt_app_lib::web::devices {

std::expected<GetSimParamsPayload, query::QueryError> read_get_sim_params(std::string_view query) {
  return query::detail::read<GetSimParamsPayload>(query);
}

}  // namespace kt_app_lib::web::devices

KT_WEB_READER(kt_app_lib::web::devices::AddDeviceRequestPayload);
KT_WEB_WRITER(kt_app_lib::web::devices::AddDeviceRequestPayload);
KT_WEB_READER(kt_app_lib::web::devices::UpdateSimParamsPayload);
KT_WEB_WRITER(kt_app_lib::web::devices::UpdateSimParamsPayload);
KT_WEB_WRITER(kt_app_lib::web::devices::GetSimParamsPayload);
