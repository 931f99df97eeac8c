// Records whose JSON keys differ from their field names.
//
// The recordable records travel with one- and two-letter keys ("r", "k", "g", "md")
// while their developer-readable text uses the field names ("record", "kind", "grams").
// kit::record has one name per field, so these records describe themselves with
// `static constexpr auto keyed_fields()` (key, field name, member) instead, and this
// codec gives them kit's reading rules: keys in any order, unknown keys skipped, a
// repeated key refused, the first missing required key reported in field order, an
// optional member absent when missing or null, and the array form in field order.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kit/serde.hpp"

namespace kt_types::keyed {

template <class C, class T>
struct Field {
  using class_type = C;
  using value_type = T;
  std::string_view key;   // JSON key
  std::string_view name;  // field name, for the debug text
  T C::*member;
};

template <class C, class T>
constexpr Field<C, T> field(std::string_view key, std::string_view name, T C::*member) {
  return {key, name, member};
}

template <class... F>
constexpr std::tuple<F...> fields(F... f) {
  return {f...};
}

// A keyed record names itself (`keyed_name`, used in reader errors and debug text)
// and lists its fields.
template <class T>
concept Keyed = requires {
  { T::keyed_name } -> std::convertible_to<std::string_view>;
  T::keyed_fields();
};

template <Keyed T>
inline constexpr auto fields_of = T::keyed_fields();

template <Keyed T>
inline constexpr std::size_t size_of = std::tuple_size_v<std::remove_cvref_t<decltype(fields_of<T>)>>;

// Calls fn(field, index) for every field of a fields tuple, in order.
template <class Tuple, class Fn>
constexpr void for_each_in(const Tuple& fs, Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::get<I>(fs), std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Like for_each_in, but stops at the first call that returns false.
template <class Tuple, class Fn>
constexpr bool all_in(const Tuple& fs, Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (fn(std::get<I>(fs), std::integral_constant<std::size_t, I>{}) && ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <Keyed T, class Fn>
constexpr void for_each(Fn&& fn) {
  for_each_in(fields_of<T>, std::forward<Fn>(fn));
}

template <Keyed T, class Fn>
constexpr bool all(Fn&& fn) {
  return all_in(fields_of<T>, std::forward<Fn>(fn));
}

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

inline void prefix_path(kit::Error& e, std::string_view key) {
  e.path = e.path.empty() ? std::string(key) : std::string(key) + "." + e.path;
}

// JSON has no NaN or infinity: a float that is not finite is written as null, also
// inside the in-memory value (not only when it is printed).
template <class F>
kit::Value write_member(const F& value) {
  if constexpr (std::is_floating_point_v<F>) {
    if (!std::isfinite(value)) return kit::Value();
  } else if constexpr (is_optional<F>::value) {
    if (value) return write_member(*value);
  }
  return kit::Codec<F>::write(value);
}
}  // namespace detail

template <Keyed T>
struct Codec {
  static constexpr std::size_t N = size_of<T>;

  static kit::Status read(const kit::Value& v, T& out) {
    if (v.is_object()) return read_object(v.as_object(), out);
    if (v.is_array()) return read_array(v.as_array(), out);
    return std::unexpected(kit::invalid_type(v, "struct " + std::string(T::keyed_name)));
  }

  static kit::Status read_object(const kit::Object& members, T& out) {
    std::array<bool, N> seen{};
    for (const auto& [key, item] : members) {
      kit::Status status{};
      bool known = false;
      for_each<T>([&](const auto& f, auto index) {
        if (known || f.key != key) return;
        known = true;
        if (seen[index]) {
          status = std::unexpected(kit::duplicate_field(f.key));
          return;
        }
        seen[index] = true;
        using F = typename std::remove_cvref_t<decltype(f)>::value_type;
        status = kit::Codec<F>::read(item, out.*(f.member));
        if (!status) detail::prefix_path(status.error(), f.key);
      });
      if (!status) return status;
    }
    kit::Status status{};
    all<T>([&](const auto& f, auto index) {
      if (seen[index]) return true;
      using F = typename std::remove_cvref_t<decltype(f)>::value_type;
      if constexpr (detail::is_optional<F>::value) {
        (out.*(f.member)).reset();
        return true;
      } else {
        status = std::unexpected(kit::missing_field(f.key));
        return false;
      }
    });
    return status;
  }

  static kit::Status read_array(const kit::Array& items, T& out) {
    kit::Status status{};
    all<T>([&](const auto& f, auto index) {
      if (index >= items.size()) {
        status = std::unexpected(kit::invalid_length(
            index, "struct " + std::string(T::keyed_name) + " with " + std::to_string(N) +
                       (N == 1 ? " element" : " elements")));
        return false;
      }
      using F = typename std::remove_cvref_t<decltype(f)>::value_type;
      status = kit::Codec<F>::read(items[index], out.*(f.member));
      if (!status) detail::prefix_path(status.error(), f.key);
      return bool(status);
    });
    if (status && items.size() > N)
      return std::unexpected(kit::invalid_length(items.size(), "fewer elements in array"));
    return status;
  }

  // Keys in field order.
  static kit::Value write(const T& value) {
    kit::Object o;
    o.reserve(N);
    for_each<T>([&](const auto& f, auto) {
      using F = typename std::remove_cvref_t<decltype(f)>::value_type;
      o.emplace_back(std::string(f.key), detail::write_member<F>(value.*(f.member)));
    });
    return kit::Value(std::move(o));
  }

  // "Name { field: value, ... }" with the field names.
  static void debug(std::string& out, const T& value) {
    out += T::keyed_name;
    out += " { ";
    for_each<T>([&](const auto& f, auto index) {
      if (index) out += ", ";
      out += f.name;
      out += ": ";
      using F = typename std::remove_cvref_t<decltype(f)>::value_type;
      kit::Codec<F>::debug(out, value.*(f.member));
    });
    out += " }";
  }
};

}  // namespace kt_types::keyed

// Every keyed record reads, writes and prints through the codec above.
namespace kit {
template <kt_types::keyed::Keyed T>
struct Codec<T> : kt_types::keyed::Codec<T> {};
}  // namespace kit
