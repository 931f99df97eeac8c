// Payloads of the container route: adding a labware container to a user's setup.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "kit/record.hpp"
#include "kit/value.hpp"
#include "kt_app_lib/web/codec.hpp"
#include "kt_types/container.hpp"

namespace kt_app_lib::web::containers {

struct AddContainerRequestPayload {
  std::string type;  // the container kind name

  friend bool operator==(const AddContainerRequestPayload&, const AddContainerRequestPayload&) = default;
  static constexpr auto kit_record() {
    return kit::record("AddContainerRequestPayload", kit::field("type", &AddContainerRequestPayload::type));
  }
};

// {"<container id>": <the container's JSON ({"container": ...}) or null>}; the route puts
// exactly the new container into it.
using AddContainerResponsePayload = std::map<kt_types::container::ContainerId, std::optional<kit::Value>>;

AddContainerResponsePayload added_container(kt_types::container::ContainerId id,
                                            const kt_types::container::ContainerObj& container);

}  // namespace kt_app_lib::web::containers
