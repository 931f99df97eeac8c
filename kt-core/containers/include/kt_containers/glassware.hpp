// Glassware vessels: vials, beakers, bottles and the jacketed vessel, with their fixed
// dimensions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kt_containers/kind.hpp"

namespace kt_containers::glassware {

// JSON {"h_mm", "od_mm", "id_mm", "open_mm", "material", "flr_mm", "fml"}; all required.
struct GlasswareContainerData {
  float h_mm = 0;     // height
  float od_mm = 0;    // outer diameter
  float id_mm = 0;    // inner diameter
  float open_mm = 0;  // opening diameter
  std::string material;
  float flr_mm = 0;                // floor
  std::vector<std::uint8_t> fml;  // carried through unchanged

  friend bool operator==(const GlasswareContainerData&, const GlasswareContainerData&) = default;
  static constexpr auto kit_record() {
    using D = GlasswareContainerData;
    return kit::record("GlasswareContainerData", kit::field("h_mm", &D::h_mm), kit::field("od_mm", &D::od_mm),
                       kit::field("id_mm", &D::id_mm), kit::field("open_mm", &D::open_mm),
                       kit::field("material", &D::material), kit::field("flr_mm", &D::flr_mm),
                       kit::field("fml", &D::fml));
  }
};

// Tag "Glassware"; record keys "base", "stat".
struct GlasswareContainer : ContainerKind<GlasswareContainer> {
  static constexpr std::string_view tag = "Glassware";
  kt_types::container::ContainerBase base;
  GlasswareContainerData stat;

  friend bool operator==(const GlasswareContainer& a, const GlasswareContainer& b) {
    return a.base == b.base && a.stat == b.stat;
  }
  static constexpr auto kit_record() {
    return kit::record("GlasswareContainer", kit::field("base", &GlasswareContainer::base),
                       kit::field("stat", &GlasswareContainer::stat));
  }

  // A vessel of one of the eleven kind names ("4 mL vial" … "10 L Jacketed Vessel",
  // compared byte for byte): named after the kind, id 0, no ports, the kind's
  // dimensions, "glass", empty fml. None for any other text.
  static std::optional<GlasswareContainer> new_from_kind(std::string_view kind);
};

// Whether `kind` is one of the eleven vessel names.
bool is_kind_name(std::string_view kind);

// Applies one update record to the vessel with its id (see kt_containers::json_to_update_data).
std::expected<void, kt_types::container::error::Error> json_to_update_data(
    const kit::Value& update, const kt_types::container::ContainerList& list);

}  // namespace kt_containers::glassware
