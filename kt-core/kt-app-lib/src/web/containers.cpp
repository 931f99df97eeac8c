/*
 * Builds the response to an added container, a single entry that maps its id to its value, and
 * instantiates the codec templates for the request and, for writing only, the response.
 */
#include "kt_app_lib/web/containers.hpp"

#include "codec_impl.hpp"

namespace kt_app_lib::web::containers {

AddContainerResponsePayload added_container(kt_types::container::ContainerId id,
                                            const kt_types::container::ContainerObj& container) {
  AddContainerResponsePayload out;
  out.emplace(id, container.to_value());
  return out;
}

}  // namespace kt_app_lib::web::containers

KT_WEB_READER(kt_app_lib::web::containers::AddContainerRequestPayload);
KT_WEB_WRITER(kt_app_lib::web::containers::AddContainerRequestPayload);
KT_WEB_WRITER(kt_app_lib::web::containers::AddContainerResponsePayload);
