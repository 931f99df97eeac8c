// The tangential-flow-filtration filter.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "kt_containers/kind.hpp"

namespace kt_containers::filters {

// Tag "Filter"; record key "base". Four ports.
struct FilterContainer : ContainerKind<FilterContainer> {
  static constexpr std::string_view tag = "Filter";
  // ContainerKind reaches this member by name through self().base. It hides the inherited base()
  // function, which therefore has to be called through a Container reference.
  kt_types::container::ContainerBase base;

  friend bool operator==(const FilterContainer& a, const FilterContainer& b) { return a.base == b.base; }
  static constexpr auto kit_record() {
    return kit::record("FilterContainer", kit::field("base", &FilterContainer::base));
  }

  // "TFF filter" only.
  static std::optional<FilterContainer> new_from_kind(std::string_view kind);
};

// Overwrites only the type and name of the stored filter, which has no dimensions to copy.
std::expected<void, kt_types::container::error::Error> json_to_update_data(
    const kit::Value& update, const kt_types::container::ContainerList& list);

}  // namespace kt_containers::filters
