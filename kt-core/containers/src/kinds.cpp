/*
 * Builds new containers from their kind name. Vessels take their sizes from one table, while the
 * filter and the junction each answer to a single fixed name. Each new_from_kind gives nothing for
 * a name that is not its own. All three take their base from fresh_base, so a new container has id
 * 0 until one is assigned.
 */
#include <array>

#include "kt_containers/filters.hpp"
#include "kt_containers/glassware.hpp"
#include "kt_containers/unions.hpp"

namespace kt_containers {
namespace {

struct VesselSize {
  std::string_view kind;
  float h_mm, od_mm, id_mm, open_mm, flr_mm;
};

// Keyed by kind name, not volume: several kinds share one size.
constexpr std::array<VesselSize, 11> kVessels{{
    {"4 mL vial", 50, 30, 28, 24, 2.0f},
    {"8 mL vial", 60, 42, 38, 38, 2.5f},
    {"10 mL vial", 80, 50, 46, 46, 2.5f},
    {"20 mL vial", 60, 42, 38, 38, 2.5f},
    {"30 mL vial", 80, 50, 46, 46, 2.5f},
    {"20 mL beaker", 50, 30, 28, 24, 2.0f},
    {"50 mL beaker", 60, 42, 38, 38, 2.5f},
    {"100 mL beaker", 80, 50, 46, 46, 2.5f},
    {"100 mL bottle", 80, 50, 46, 46, 2.5f},
    {"500 mL bottle", 80, 50, 46, 46, 2.5f},
    {"10 L Jacketed Vessel", 180, 150, 146, 146, 2.5f},
}};

// The kind fills both name and type, so a new "T junction" is also named "T junction"; of the
// base, only the port count is the caller's choice.
kt_types::container::ContainerBase fresh_base(std::string_view kind, std::uint8_t ports) {
  return {std::string(kind), std::string(kind), 0, ports};
}

}  // namespace

namespace glassware {

bool is_kind_name(std::string_view kind) {
  for (const auto& v : kVessels)
    if (v.kind == kind) return true;
  return false;
}

std::optional<GlasswareContainer> GlasswareContainer::new_from_kind(std::string_view kind) {
  for (const auto& v : kVessels) {
    // The match is exact, case and spaces included: "4 ml vial" finds no row.
    if (v.kind != kind) continue;
    GlasswareContainer c;
    c.base = fresh_base(kind, 0);
    // The trailing empty braces leave fml empty.
    c.stat = {v.h_mm, v.od_mm, v.id_mm, v.open_mm, "glass", v.flr_mm, {}};
    return c;
  }
  return std::nullopt;
}

}  // namespace glassware

namespace filters {
std::optional<FilterContainer> FilterContainer::new_from_kind(std::string_view kind) {
  if (kind != "TFF filter") return std::nullopt;
  FilterContainer c;
  c.base = fresh_base(kind, 4);
  return c;
}
}  // namespace filters

namespace unions {
std::optional<UnionContainer> UnionContainer::new_from_kind(std::string_view kind) {
  if (kind != "T junction") return std::nullopt;
  UnionContainer c;
  c.base = fresh_base(kind, 3);
  return c;
}
}  // namespace unions

}  // namespace kt_containers
