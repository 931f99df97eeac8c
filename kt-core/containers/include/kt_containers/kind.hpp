// The shared body of the container kinds: each kind is a declared record (kit_record)
// that derives from ContainerKind<Kind>, which gives it the Container interface.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/serde.hpp"
#include "kt_types/container.hpp"

namespace kt_containers {

template <class Kind>
class ContainerKind : public kt_types::container::Container {
 public:
  std::string debug() const override { return kit::debug(self()); }
  void assign_id(kt_types::container::ContainerId id, std::optional<std::string> name) override {
    self().base.assign_id(id, std::move(name));
  }
  kit::Value write_record() const override { return kit::to_value(self()); }
  std::string_view kind_tag() const override { return Kind::tag; }
  std::unique_ptr<Container> clone() const override { return std::make_unique<Kind>(self()); }
  bool equals(const Container& other) const override {
    const auto* o = dynamic_cast<const Kind*>(&other);
    return o != nullptr && *o == self();
  }
  const kt_types::container::ContainerBase& base() const override { return self().base; }

 private:
  const Kind& self() const { return static_cast<const Kind&>(*this); }
  Kind& self() { return static_cast<Kind&>(*this); }
};

}  // namespace kt_containers
