// The changeable form of a row: one slot per column, each unset, set to a new value, or
// unchanged (holding the value of the row it was loaded from).
//
// An INSERT writes every slot that is not unset (unset columns stay NULL; an unset `id`
// is assigned by the database). An UPDATE writes the set slots to the row whose key is
// in the `id` slot. Slots are named by the record's member pointers, so a column is
// named only where the record declares it.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "kit/record.hpp"

namespace kt_entity {

enum class Slot : std::uint8_t { Unset, Set, Unchanged };

template <kit::Described M>
class ActiveModel {
 public:
  static constexpr std::size_t N = kit::record_of<M>.size;

  // Every slot unset.
  ActiveModel() { slots_.fill(Slot::Unset); }

  // Every slot unchanged, holding the row's values.
  static ActiveModel from_model(M row) {
    ActiveModel a;
    a.values_ = std::move(row);
    a.slots_.fill(Slot::Unchanged);
    return a;
  }

  template <class T, class V>
  ActiveModel& set(T M::*member, V&& value) {
    const std::size_t i = index_of(member);
    values_.*member = T(std::forward<V>(value));
    slots_[i] = Slot::Set;
    return *this;
  }

  // The slot's value (value-initialised when unset).
  template <class T>
  const T& get(T M::*member) const {
    return values_.*member;
  }
  template <class T>
  Slot slot(T M::*member) const {
    return slots_[index_of(member)];
  }
  // Takes the value out, leaving the slot unset.
  template <class T>
  T take(T M::*member) {
    slots_[index_of(member)] = Slot::Unset;
    return std::exchange(values_.*member, T{});
  }

  Slot slot_at(std::size_t i) const { return slots_[i]; }
  const M& values() const { return values_; }

 private:
  template <class T>
  static std::size_t index_of(T M::*member) {
    std::size_t found = N;
    kit::for_each_field<M>([&](const auto& f, auto index) {
      if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(f)>::value_type, T>)
        if (f.member == member) found = index;
    });
    assert(found < N && "the member is no field of the record");
    return found;
  }

  M values_{};
  std::array<Slot, N> slots_{};
};

}  // namespace kt_entity
