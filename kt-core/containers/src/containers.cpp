/*
 * Turns kind names and tagged values into container objects, and applies edits from the browser to
 * stored ones. Creating asks one kind's new_from_kind and wraps its answer; reading picks the
 * record type by tag. An update is routed by its kind text to that kind's own function, and those
 * functions share update_kind, differing only in the extra fields they copy. Updates are made in
 * place, on the object that the list's get_mut gives access to.
 */
#include "kt_containers/containers.hpp"

#include <array>
#include <memory>

#include "kit/serde.hpp"

namespace kt_containers {
namespace {

using kt_types::container::ContainerList;
using kt_types::container::ContainerObj;
using ContainerError = kt_types::container::error::Error;
using Result = std::expected<void, ContainerError>;

// Moves a concrete kind into a ContainerObj and passes nullopt on, so an unknown name comes out of
// create_container as none.
template <class Kind>
std::optional<ContainerObj> wrap(std::optional<Kind> kind) {
  if (!kind) return std::nullopt;
  return ContainerObj(std::make_unique<Kind>(std::move(*kind)));
}

// The update step shared by the three kinds; `copy` overwrites the stored record's
// changeable fields from the update.
template <class Kind, class Copy>
Result update_kind(const kit::Value& update, const ContainerList& list, Copy&& copy) {
  auto record = kit::from_value<Kind>(update);
  if (!record) return {};  // not this kind's record: ignored
  auto stored = list.get_mut(record->base.container_id);
  if (!stored) return {};
  // The stored object's own type decides here: a Filter record with the id of a vessel yields null
  // and is refused.
  Kind* target = (*stored)->template as<Kind>();
  if (target == nullptr) return std::unexpected(ContainerError::invalid_update_data());
  // All checks lie above this line, so a refused update leaves the stored container untouched. The
  // id and ports are deliberately not copied.
  target->base.type = std::move(record->base.type);
  target->base.name = std::move(record->base.name);
  copy(*target, *record);
  return {};
}

}  // namespace

namespace glassware {
Result json_to_update_data(const kit::Value& update, const ContainerList& list) {
  return update_kind<GlasswareContainer>(update, list, [](GlasswareContainer& to, GlasswareContainer& from) {
    to.stat = std::move(from.stat);
  });
}
}  // namespace glassware

namespace filters {
Result json_to_update_data(const kit::Value& update, const ContainerList& list) {
  return update_kind<FilterContainer>(update, list, [](FilterContainer&, FilterContainer&) {});
}
}  // namespace filters

namespace unions {
Result json_to_update_data(const kit::Value& update, const ContainerList& list) {
  return update_kind<UnionContainer>(update, list, [](UnionContainer&, UnionContainer&) {});
}
}  // namespace unions

std::optional<ContainerObj> create_container(std::string_view kind) {
  if (kind == "TFF filter") return wrap(filters::FilterContainer::new_from_kind(kind));
  if (kind == "T junction") return wrap(unions::UnionContainer::new_from_kind(kind));
  return wrap(glassware::GlasswareContainer::new_from_kind(kind));
}

std::expected<ContainerObj, kit::Error> read_container(const kit::Value& tagged) {
  // The order matters: the branches below pick tags by index, and the unknown variant error lists
  // them from this array.
  static constexpr std::array<std::string_view, 3> kTags{glassware::GlasswareContainer::tag,
                                                          filters::FilterContainer::tag, unions::UnionContainer::tag};
  if (!tagged.is_object()) return std::unexpected(kit::invalid_type(tagged, "internally tagged enum Container"));
  const kit::Value* tag = tagged.find("type");
  if (tag == nullptr) return std::unexpected(kit::missing_field("type"));
  if (!tag->is_string()) return std::unexpected(kit::invalid_type(*tag, "variant identifier"));
  // Kind cannot be deduced from an argument, so the calls below have to name it through
  // operator().
  const auto read = [&]<class Kind>() -> std::expected<ContainerObj, kit::Error> {
    auto record = kit::from_value<Kind>(tagged);
    if (!record) return std::unexpected(std::move(record.error()));
    return ContainerObj(std::make_unique<Kind>(std::move(*record)));
  };
  const std::string& text = tag->as_string();
  if (text == kTags[0]) return read.template operator()<glassware::GlasswareContainer>();
  if (text == kTags[1]) return read.template operator()<filters::FilterContainer>();
  if (text == kTags[2]) return read.template operator()<unions::UnionContainer>();
  return std::unexpected(kit::unknown_variant(text, kTags.data(), kTags.size()));
}

Result json_to_update_data(const kit::Value& update, const ContainerList& list) {
  const kit::Value* kind = nullptr;
  if (update.is_object()) {
    kind = update.find("type");
    // Only an absent top-level "type" leads to base: {"type": 7, "base": {"type": "Union"}} is
    // refused, because 7 was found and is not text.
    if (kind == nullptr)
      if (const kit::Value* base = update.find("base"); base != nullptr && base->is_object())
        kind = base->find("type");
  }
  if (kind == nullptr || !kind->is_string()) return std::unexpected(ContainerError::addition_error());
  const std::string& text = kind->as_string();
  if (text == unions::UnionContainer::tag || text == "T junction") return unions::json_to_update_data(update, list);
  if (text == filters::FilterContainer::tag || text == "TFF filter") return filters::json_to_update_data(update, list);
  if (text == glassware::GlasswareContainer::tag || glassware::is_kind_name(text))
    return glassware::json_to_update_data(update, list);
  return std::unexpected(ContainerError::addition_error());
}

}  // namespace kt_containers
