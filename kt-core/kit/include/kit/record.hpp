// Record declarations: a record lists its fields once, and that list drives its JSON
// reader and writer, its TOML reader, its debug text and the compact binary codec.
//
//   struct ServerSettings {
//     std::string ip;
//     std::uint16_t port;
//     static constexpr auto kit_record() {
//       return kit::record("ServerSettings",
//                          kit::field("ip", &ServerSettings::ip),
//                          kit::field("port", &ServerSettings::port));
//     }
//   };
//
// Field order is declaration order: it is the order of the written JSON, of the
// array form ("struct ServerSettings with 2 elements") and of the binary form.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

namespace kit {

// Field flags.
inline constexpr unsigned kDefault = 1u;  // missing key reads as the value-initialised member
inline constexpr unsigned kSkipNone = 2u; // writer leaves the key out when the optional is unset
// The reader does not know the field: its key counts as unknown (skipped), it takes no
// place in the array form, and it reads as the value-initialised member. For a record
// whose key column is assigned elsewhere (a settings row read from a form).
inline constexpr unsigned kNoRead = 4u;

template <class C, class T>
struct Field {
  using class_type = C;
  using value_type = T;
  std::string_view name;
  T C::*member;
  unsigned flags = 0;
  // The name in debug text when it differs from the key (streamed records use short
  // keys such as "r" for a field whose debug text says `record`).
  std::string_view debug_name{};

  constexpr std::string_view debug_label() const { return debug_name.empty() ? name : debug_name; }
  constexpr Field debug_as(std::string_view label) const {
    Field f = *this;
    f.debug_name = label;
    return f;
  }

  constexpr T& get(C& c) const { return c.*member; }
  constexpr const T& get(const C& c) const { return c.*member; }
};

template <class C, class T>
constexpr Field<C, T> field(std::string_view name, T C::*member, unsigned flags = 0) {
  return {name, member, flags, {}};
}

template <class... F>
struct Record {
  std::string_view name;
  std::tuple<F...> fields;
  static constexpr std::size_t size = sizeof...(F);
};

template <class... F>
constexpr Record<F...> record(std::string_view name, F... fields) {
  return {name, std::tuple<F...>{fields...}};
}

// A type is a record when it declares its fields with a static kit_record().
template <class T>
concept Described = requires { T::kit_record(); };

template <Described T>
inline constexpr auto record_of = T::kit_record();

// Calls fn(field, index) for every field in declaration order.
template <Described T, class Fn>
constexpr void for_each_field(Fn&& fn) {
  constexpr auto& rec = record_of<T>;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::get<I>(rec.fields), std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<rec.size>{});
}

// Like for_each_field, but stops at the first call that returns false; returns
// whether every call returned true.
template <Described T, class Fn>
constexpr bool all_fields(Fn&& fn) {
  constexpr auto& rec = record_of<T>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (fn(std::get<I>(rec.fields), std::integral_constant<std::size_t, I>{}) && ...);
  }(std::make_index_sequence<rec.size>{});
}

namespace detail {
// The field indices in the byte order of their names (the key order of a generic JSON
// object); a record whose names repeat has no such order.
template <Described T>
constexpr auto fields_by_name() {
  constexpr auto& rec = record_of<T>;
  std::array<std::string_view, rec.size> names{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((names[I] = std::get<I>(rec.fields).name), ...);
  }(std::make_index_sequence<rec.size>{});
  std::array<std::size_t, rec.size> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (std::size_t i = 1; i < order.size(); ++i)  // insertion sort: records are small
    for (std::size_t j = i; j > 0 && names[order[j]] < names[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
  for (std::size_t i = 1; i < order.size(); ++i)
    if (names[order[i]] == names[order[i - 1]]) throw "a record's field names repeat";
  // The writers put the names out as they stand, unescaped.
  for (const auto name : names)
    for (const char c : name)
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) throw "a record's field name needs escaping";
  return order;
}
template <Described T>
inline constexpr auto by_name = fields_by_name<T>();
}  // namespace detail

// Calls fn(field) for every field in the byte order of the field names.
template <Described T, class Fn>
constexpr void for_each_field_by_name(Fn&& fn) {
  constexpr auto& rec = record_of<T>;
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    (fn(std::get<detail::by_name<T>[K]>(rec.fields)), ...);
  }(std::make_index_sequence<rec.size>{});
}

}  // namespace kit
