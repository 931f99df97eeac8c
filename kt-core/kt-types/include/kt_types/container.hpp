// Labware containers as the rest of the system sees them: the identity every container
// carries, the polymorphic `Container` interface, the owning wrapper `ContainerObj`, the
// per-setup `ContainerList` and the container error. The kinds themselves (vessels,
// the TFF filter, the T junction), their creation from a kind name, reading them by
// tag and applying browser updates live in kt_containers.
//
// Containers are plain data; the list that owns them does the locking (LockedMap).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kt_types/locked_map.hpp"

namespace kt_types::container {

namespace error {
// Display texts reach the browser: "Container Addition Error", "Invalid Container Type",
// "Invalid Container Update Data". Debug texts are the case names.
struct Error : kit::Enum<kit::Case<"ContainerAdditionError">, kit::Case<"InvalidContainerType">,
                         kit::Case<"InvalidContainerUpdateData">> {
  using Enum::Enum;
  std::string to_string() const;
  static Error addition_error() { return kit::Case<"ContainerAdditionError">{}; }
  static Error invalid_type() { return kit::Case<"InvalidContainerType">{}; }
  static Error invalid_update_data() { return kit::Case<"InvalidContainerUpdateData">{}; }
  friend bool operator==(const Error& a, const Error& b) { return a.as_variant() == b.as_variant(); }
};
}  // namespace error

using ContainerId = std::uint32_t;

// JSON {"name", "type", "container_id", "number_ports"}, every key required.
struct ContainerBase {
  std::string name;           // display name
  std::string type;           // the kind name it was made from ("50 mL beaker")
  ContainerId container_id = 0;
  std::uint8_t number_ports = 0;

  friend bool operator==(const ContainerBase&, const ContainerBase&) = default;
  static constexpr auto kit_record() {
    return kit::record("ContainerBase", kit::field("name", &ContainerBase::name),
                       kit::field("type", &ContainerBase::type),
                       kit::field("container_id", &ContainerBase::container_id),
                       kit::field("number_ports", &ContainerBase::number_ports));
  }

  // Sets the id; names the container `name` when given, else appends " <id>" to the
  // current name (a fresh "T junction" given 2 becomes "T junction 2").
  void assign_id(ContainerId id, std::optional<std::string> new_name);
};

// One container of any kind. Kinds are compared by dynamic_cast on the concrete record
// (what the updates use to refuse a change of kind).
class Container {
 public:
  virtual ~Container() = default;

  virtual std::string debug() const = 0;
  virtual void assign_id(ContainerId id, std::optional<std::string> name) = 0;
  // The kind record as a JSON object (the keys that follow "type" in the tagged form).
  virtual kit::Value write_record() const = 0;
  // "Glassware", "Filter" or "Union".
  virtual std::string_view kind_tag() const = 0;
  virtual std::unique_ptr<Container> clone() const = 0;
  virtual bool equals(const Container& other) const = 0;

  virtual const ContainerBase& base() const = 0;

  // The tagged form: {"type": <tag>, <the record's keys>}.
  kit::Value to_value() const;
};

// The owning wrapper of one container; JSON {"container": <tagged form>}.
class ContainerObj {
 public:
  ContainerObj() = default;
  explicit ContainerObj(std::unique_ptr<Container> c) : container_(std::move(c)) {}
  ContainerObj(const ContainerObj& other) : container_(other.container_ ? other.container_->clone() : nullptr) {}
  ContainerObj& operator=(const ContainerObj& other) {
    if (this != &other) container_ = other.container_ ? other.container_->clone() : nullptr;
    return *this;
  }
  ContainerObj(ContainerObj&&) noexcept = default;
  ContainerObj& operator=(ContainerObj&&) noexcept = default;

  Container& get() { return *container_; }
  const Container& get() const { return *container_; }
  Container* operator->() { return container_.get(); }
  const Container* operator->() const { return container_.get(); }
  explicit operator bool() const { return container_ != nullptr; }

  // The concrete record when the container is of kind T.
  template <class T>
  T* as() {
    return dynamic_cast<T*>(container_.get());
  }
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(container_.get());
  }

  kit::Value to_value() const;
  friend bool operator==(const ContainerObj& a, const ContainerObj& b) {
    if (!a.container_ || !b.container_) return a.container_ == b.container_;
    return a.container_->equals(*b.container_);
  }

 private:
  std::unique_ptr<Container> container_;
};

// A setup's containers by id. Copies share one list (see LockedMap for the locking).
// JSON: {"<id>": {"container": ...}, ...} in ascending id order; {} when empty.
class ContainerList {
 public:
  using Ref = LockedMap<ContainerId, ContainerObj>::Ref;
  using MutRef = LockedMap<ContainerId, ContainerObj>::MutRef;

  // Inserts under `id`, replacing any container there, or, without an id, under the
  // lowest free id counting from 0 (chosen and taken in one step). The container's
  // `assign_id` runs with the id and `name` first. Returns the id.
  ContainerId add_container(std::optional<ContainerId> id, std::optional<std::string> name, ContainerObj container) const;

  std::optional<Ref> get(ContainerId id) const { return map_.get(id); }
  std::optional<MutRef> get_mut(ContainerId id) const { return map_.get_mut(id); }
  // Succeeds whether or not the id is present.
  void delete_container(ContainerId id) const { map_.erase(id); }
  void clear() const { map_.clear(); }
  std::size_t size() const { return map_.size(); }

  kit::Value to_value() const;
  std::string to_json() const { return to_value().dump_ordered(); }

 private:
  LockedMap<ContainerId, ContainerObj> map_;
};

// The reply after container updates: {"containers": <the list>}.
struct UpdatedContainersPayload {
  ContainerList containers;
  kit::Value to_value() const;
  std::string to_json() const { return to_value().dump_ordered(); }
};

}  // namespace kt_types::container
