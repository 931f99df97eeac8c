// The T junction.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "kt_containers/kind.hpp"

namespace kt_containers::unions {

// Tag "Union"; record key "base". Three ports.
struct UnionContainer : ContainerKind<UnionContainer> {
  static constexpr std::string_view tag = "Union";
  kt_types::container::ContainerBase base;

  // Compares base alone; a defaulted operator would also take in the ContainerKind base class.
  friend bool operator==(const UnionContainer& a, const UnionContainer& b) { return a.base == b.base; }
  static constexpr auto kit_record() {
    return kit::record("UnionContainer", kit::field("base", &UnionContainer::base));
  }

  // "T junction" only.
  static std::optional<UnionContainer> new_from_kind(std::string_view kind);
};

// Expects the caller to have matched the kind text already. A record that carries the id of a
// stored vessel or filter is refused.
std::expected<void, kt_types::container::error::Error> json_to_update_data(
    const kit::Value& update, const kt_types::container::ContainerList& list);

}  // namespace kt_containers::unions
