/*
 * Names, stores and serialises containers. Adding one either uses the id the caller gives or takes
 * the lowest free one, and in both cases assign_id runs as part of the addition so that the stored
 * container knows its id and name.
 */
#include "kt_types/container.hpp"

#include <utility>

namespace kt_types::container {

std::string error::Error::to_string() const {
  if (is<kit::Case<"ContainerAdditionError">>()) return "Container Addition Error";
  if (is<kit::Case<"InvalidContainerType">>()) return "Invalid Container Type";
  return "Invalid Container Update Data";
}

// A given name replaces the current one; otherwise the id is appended, so "Flask" with id 4
// becomes "Flask 4". Without a name, a second call would append again.
void ContainerBase::assign_id(ContainerId id, std::optional<std::string> new_name) {
  container_id = id;
  if (new_name) name = std::move(*new_name);
  else name += " " + std::to_string(id);
}

kit::Value Container::to_value() const {
  kit::Object o;
  o.emplace_back("type", kit::Value(kind_tag()));
  kit::Value record = write_record();
  for (auto& member : record.as_object()) o.push_back(std::move(member));
  return kit::Value(std::move(o));
}

kit::Value ContainerObj::to_value() const {
  kit::Object o;
  o.emplace_back("container", container_ ? container_->to_value() : kit::Value());
  return kit::Value(std::move(o));
}

ContainerId ContainerList::add_container(std::optional<ContainerId> id, std::optional<std::string> name,
                                         ContainerObj container) const {
  // The handle is dereferenced here, so it must hold a container. The id is assigned first because
  // the insert moves the handle away.
  if (id) {
    container->assign_id(*id, std::move(name));
    map_.insert(*id, std::move(container));
    return *id;
  }
  // 2^32 containers cannot exist in memory, so the range never runs out.
  return *map_.insert_lowest_free(0, UINT32_MAX, std::move(container), [&](ContainerId chosen, ContainerObj& c) {
    // The name is moved out here, so this callback can supply it only once.
    c->assign_id(chosen, std::move(name));
  });
}

kit::Value ContainerList::to_value() const {
  kit::Object o;
  map_.for_each([&](ContainerId id, const ContainerObj& c) { o.emplace_back(std::to_string(id), c.to_value()); });
  return kit::Value(std::move(o));
}

kit::Value UpdatedContainersPayload::to_value() const {
  kit::Object o;
  o.emplace_back("containers", containers.to_value());
  return kit::Value(std::move(o));
}

}  // namespace kt_types::container
