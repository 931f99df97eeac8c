// Making, reading and updating labware containers of every kind.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "kit/error.hpp"
#include "kit/value.hpp"
#include "kt_containers/filters.hpp"
#include "kt_containers/glassware.hpp"
#include "kt_containers/unions.hpp"
#include "kt_types/container.hpp"

namespace kt_containers {

// The container of a kind name sent by the browser, compared byte for byte: "TFF
// filter", "T junction" or one of the eleven vessel names. None for anything else
// (callers turn that into "Invalid Container Type").
std::optional<kt_types::container::ContainerObj> create_container(std::string_view kind);

// Reads a container's tagged form {"type": "Glassware" | "Filter" | "Union", ...}: the
// tag chooses the kind and the other keys are read as its record. Errors are the
// reader's ("missing field `type`", "unknown variant `x`, expected one of ...").
std::expected<kt_types::container::ContainerObj, kit::Error> read_container(const kit::Value& tagged);

// Applies one container record sent back by the browser to the stored container with
// the same base.container_id. The kind text is the top-level "type" when present, else
// base's "type"; it must be a tag or a kind name ("Container Addition Error" otherwise).
// A record that does not read as that kind, or an id not in the list, changes nothing
// and succeeds. A stored container of another kind is refused with "Invalid Container
// Update Data". Name, kind name and (vessels) dimensions are overwritten; id and port
// count never change.
std::expected<void, kt_types::container::error::Error> json_to_update_data(
    const kit::Value& update, const kt_types::container::ContainerList& list);

}  // namespace kt_containers
